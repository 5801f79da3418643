#include "startup.h"

int main() { return agent_main(); }
