#include "autobit.h"

// The stored result record is not built into this agent yet: nothing is read or written.
void autobit_first_init() {}
void autobit_update() {}
