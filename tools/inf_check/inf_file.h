// An installation (INF) file as sections of lines: each line a key (empty when the line has no '=')
// and its comma-separated values, with comments removed, quotes kept out of the values and %tokens%
// left as they are. Section names compare without regard to case, as the platform's installer does.
#pragma once

#include <string>
#include <vector>

namespace inf_check {

struct InfLine {
    int number = 0;                  // line in the file, from 1
    std::string key;                 // before '=', trimmed; empty without '='
    std::vector<std::string> values; // after '=' (or the whole line), split at commas, trimmed
    std::string text;                // the line without its comment, trimmed
};

struct InfSection {
    std::string name;
    int number = 0; // line of the header
    std::vector<InfLine> lines;
};

struct InfFile {
    std::vector<InfSection> sections;
    std::vector<std::string> errors; // lines that do not parse
    const InfSection *find(const std::string &name) const;
};

InfFile parse_inf(const std::string &text);

std::string lower(std::string text);

} // namespace inf_check
