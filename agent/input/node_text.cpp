#include "node_text.h"

#include "handset/platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

int node_decimal(const char *text) {
    if (text == nullptr)
        return 0;
    errno = 0;
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

void text_lines_init(TextLines *lines, int fd) {
    lines->fd = fd;
    lines->len = 0;
    lines->pos = 0;
    lines->at_end = false;
}

bool text_lines_next(TextLines *lines, char *out, size_t cap) {
    if (cap == 0)
        return false;
    size_t used = 0;
    while (used + 1 < cap) {
        if (lines->pos == lines->len) {
            if (lines->at_end)
                break;
            ssize_t n = hs::read(lines->fd, lines->buf, sizeof(lines->buf));
            if (n <= 0) {
                lines->at_end = true;
                break;
            }
            lines->len = static_cast<size_t>(n);
            lines->pos = 0;
        }
        char c = lines->buf[lines->pos++];
        out[used++] = c;
        if (c == '\n')
            break;
    }
    out[used] = '\0';
    return used > 0;
}
