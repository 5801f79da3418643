#include "inf_file.h"

#include <cctype>
#include <sstream>

namespace inf_check {

namespace {

std::string trim(const std::string &text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// The line up to a ';' outside quotes.
std::string strip_comment(const std::string &line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (line[i] == ';' && !quoted)
            return line.substr(0, i);
    }
    return line;
}

// Splits at commas outside quotes; a value's quotes are removed ("" inside quotes is one quote).
std::vector<std::string> split_values(const std::string &text) {
    std::vector<std::string> values;
    std::string current;
    bool quoted = false, was_quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                current += '"';
                ++i;
            } else {
                if (!quoted && !was_quoted)
                    current = trim(current); // blanks before the opening quote are no part of the value
                quoted = !quoted;
                was_quoted = true;
            }
        } else if (c == ',' && !quoted) {
            values.push_back(was_quoted ? current : trim(current));
            current.clear();
            was_quoted = false;
        } else if (quoted || !was_quoted || !std::isspace(static_cast<unsigned char>(c))) {
            current += c; // blanks after the closing quote are dropped
        }
    }
    values.push_back(was_quoted ? current : trim(current));
    return values;
}

// The first '=' outside quotes, or npos.
size_t key_end(const std::string &text) {
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"')
            quoted = !quoted;
        else if (text[i] == '=' && !quoted)
            return i;
    }
    return std::string::npos;
}

} // namespace

std::string lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

const InfSection *InfFile::find(const std::string &name) const {
    const std::string wanted = lower(name);
    for (const InfSection &section : sections)
        if (lower(section.name) == wanted)
            return &section;
    return nullptr;
}

InfFile parse_inf(const std::string &text) {
    InfFile inf;
    std::istringstream in(text);
    std::string raw, pending;
    int number = 0, pending_number = 0;
    while (std::getline(in, raw)) {
        ++number;
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        std::string line = trim(strip_comment(raw));
        // A backslash at the end continues the line on the next one.
        if (!line.empty() && line.back() == '\\' && line.size() > 1 && line[line.size() - 2] != '\\') {
            if (pending.empty())
                pending_number = number;
            pending += line.substr(0, line.size() - 1);
            continue;
        }
        if (!pending.empty()) {
            line = pending + line;
            pending.clear();
        } else {
            pending_number = number;
        }
        if (line.empty())
            continue;
        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 3) {
                inf.errors.push_back("line " + std::to_string(pending_number) + ": broken section header");
                continue;
            }
            inf.sections.push_back({trim(line.substr(1, line.size() - 2)), pending_number, {}});
            continue;
        }
        if (inf.sections.empty()) {
            inf.errors.push_back("line " + std::to_string(pending_number) +
                                 ": text before the first section");
            continue;
        }
        InfLine entry;
        entry.number = pending_number;
        entry.text = line;
        const size_t eq = key_end(line);
        if (eq != std::string::npos) {
            entry.key = trim(line.substr(0, eq));
            entry.values = split_values(line.substr(eq + 1));
        } else {
            entry.values = split_values(line);
        }
        inf.sections.back().lines.push_back(entry);
    }
    return inf;
}

} // namespace inf_check
