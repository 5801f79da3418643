// Reading the text that the handset's nodes and configuration files hold.
#pragma once

#include <cstddef>

// The decimal value at the start of `text` (leading blanks and a sign allowed), 0 when there is none; values
// beyond the range of int are held at its bounds.
int node_decimal(const char *text);

// Line-by-line reading of an open descriptor, one line (or the first cap - 1 characters of a longer one) per
// call, the newline kept, like fgets.
struct TextLines {
    int fd;
    char buf[1024];
    size_t len;
    size_t pos;
    bool at_end;
};

void text_lines_init(TextLines *lines, int fd);
// False when the descriptor has nothing more.
bool text_lines_next(TextLines *lines, char *out, size_t cap);
