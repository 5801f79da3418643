// What a driver image bound to the framework must carry, checked on its bytes: one bind record of
// the framework version it was built for, naming the framework's component and asking for that
// version's table size; the table it points at lying in writable data of the image, large enough
// for every entry the bind copies there and clear of the record itself; and, on 32-bit x86, every
// framework call the image defines going through the table entry of that function's public index
// (found through the image's symbols and base relocations). The layouts are those of the bind
// record in the framework loader's header (kmdf/binding/fx_binary_facts.h, LOADER).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kernel_image {

struct FrameworkExpectation {
    uint32_t major = 1;
    uint32_t minor = 9;
    uint32_t table_entries = 0;                          // the version's table size
    std::vector<std::pair<std::string, uint32_t>> calls; // function name, table index
};

struct FrameworkBindReport {
    std::vector<std::string> broken; // one sentence each; empty when the image keeps every rule
    std::string summary;             // what was found, for the tool's line
    uint32_t record_rva = 0;         // where the record and its table lie, once found
    uint32_t table_rva = 0;
};

FrameworkBindReport check_framework_bind(const std::vector<uint8_t> &bytes,
                                         const FrameworkExpectation &wanted);

} // namespace kernel_image
