// The one console that handsets run side by side share: a progress line or a question to the operator
// holds it whole, so lines of different handsets never mix.
#pragma once

#include <string>

namespace station {

// Holds the console for as long as it lives.
class ConsoleTurn {
  public:
    ConsoleTurn();
    ~ConsoleTurn();
    ConsoleTurn(const ConsoleTurn &) = delete;
    ConsoleTurn &operator=(const ConsoleTurn &) = delete;
};

// Prints `line` and a line end to standard output in one turn.
void console_line(const std::string &line);

} // namespace station
