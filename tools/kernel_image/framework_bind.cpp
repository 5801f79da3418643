#include "framework_bind.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

namespace kernel_image {

namespace {

constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr unsigned kBaseRelocationDirectory = 5;
constexpr uint16_t kRelHighLow = 3;
constexpr uint16_t kRelDir64 = 10;
constexpr size_t kSymbolSize = 18;
constexpr uint16_t kFunctionType = 0x20;

struct Section {
    uint32_t va, vsize, raw_offset, raw_size, flags;
};

struct Symbol {
    std::string name;
    uint32_t rva;
    bool function;
};

struct Image {
    explicit Image(const std::vector<uint8_t> &bytes) : b(bytes) {}
    const std::vector<uint8_t> &b;
    bool wide = false;
    uint64_t base = 0;
    std::vector<Section> sections;
    std::vector<uint32_t> relocations; // RVAs of the absolute addresses the loader adjusts
    std::vector<Symbol> symbols;       // sorted by RVA

    bool has(size_t at, size_t n) const { return at <= b.size() && n <= b.size() - at; }
    uint32_t u16(size_t at) const { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; }
    uint32_t u32(size_t at) const { return u16(at) | u16(at + 2) << 16; }
    uint64_t u64(size_t at) const { return uint64_t(u32(at)) | uint64_t(u32(at + 4)) << 32; }
    size_t pointer() const { return wide ? 8 : 4; }

    const Section *section_of(uint32_t rva, uint64_t n) const {
        for (const Section &s : sections)
            if (rva >= s.va && uint64_t(rva) - s.va + n <= std::max(s.vsize, s.raw_size))
                return &s;
        return nullptr;
    }
    // File offset of n bytes at rva, when the file holds them.
    std::optional<size_t> file_at(uint32_t rva, size_t n) const {
        for (const Section &s : sections) {
            const uint64_t span = std::min(s.vsize ? s.vsize : s.raw_size, s.raw_size);
            if (rva >= s.va && uint64_t(rva) - s.va + n <= span)
                return size_t(s.raw_offset) + (rva - s.va);
        }
        return std::nullopt;
    }
    // The RVA an absolute address stored at rva points to.
    std::optional<uint32_t> target_at(uint32_t rva) const {
        const auto at = file_at(rva, pointer());
        if (!at)
            return std::nullopt;
        const uint64_t va = wide ? u64(*at) : u32(*at);
        if (va < base || va - base > 0xFFFFFFFFu)
            return std::nullopt;
        return uint32_t(va - base);
    }
};

std::optional<std::string> read(Image &img) {
    const auto &b = img.b;
    if (!img.has(0, 0x40) || b[0] != 'M' || b[1] != 'Z')
        return "no MZ header";
    const size_t pe = img.u32(0x3C);
    if (!img.has(pe, 24) || img.u32(pe) != 0x00004550)
        return "no PE signature";
    const size_t coff = pe + 4;
    const uint32_t section_count = img.u16(coff + 2);
    const uint32_t symbol_table = img.u32(coff + 8);
    const uint32_t symbol_count = img.u32(coff + 12);
    const uint32_t optional_size = img.u16(coff + 16);
    const size_t opt = coff + 20;
    if (!img.has(opt, optional_size) || optional_size < 96)
        return "optional header outside the file";
    img.wide = img.u16(opt) == 0x020B;
    img.base = img.wide ? img.u64(opt + 24) : img.u32(opt + 28);
    const size_t directories = opt + (img.wide ? 112 : 96);
    if (directories > opt + optional_size)
        return "optional header too short";
    const uint32_t directory_count = img.u32(directories - 4);
    const size_t table = opt + optional_size;
    if (!img.has(table, size_t(section_count) * 40))
        return "section table outside the file";
    for (size_t i = 0; i < section_count; ++i) {
        const size_t at = table + i * 40;
        const Section s{img.u32(at + 12), img.u32(at + 8), img.u32(at + 20), img.u32(at + 16),
                        img.u32(at + 36)};
        if (!img.has(s.raw_offset, s.raw_size))
            return "a section's data lies outside the file";
        img.sections.push_back(s);
    }

    if (kBaseRelocationDirectory < directory_count &&
        directories + kBaseRelocationDirectory * 8 + 8 <= opt + optional_size) {
        const uint32_t rva = img.u32(directories + kBaseRelocationDirectory * 8);
        const uint32_t size = img.u32(directories + kBaseRelocationDirectory * 8 + 4);
        const auto at = img.file_at(rva, size);
        if (size != 0 && !at)
            return "base relocations outside the file";
        const uint16_t wanted_type = img.wide ? kRelDir64 : kRelHighLow;
        for (size_t block = 0; at && block + 8 <= size;) {
            const uint32_t page = img.u32(*at + block);
            const uint32_t block_size = img.u32(*at + block + 4);
            if (block_size < 8 || block + block_size > size)
                return "a base relocation block of a broken size";
            for (size_t e = 8; e + 2 <= block_size; e += 2) {
                const uint32_t entry = img.u16(*at + block + e);
                if (entry >> 12 == wanted_type)
                    img.relocations.push_back(page + (entry & 0xFFF));
            }
            block += block_size;
        }
        std::sort(img.relocations.begin(), img.relocations.end());
    }

    if (symbol_table != 0 && symbol_count != 0) {
        const size_t strings = size_t(symbol_table) + size_t(symbol_count) * kSymbolSize;
        if (!img.has(symbol_table, size_t(symbol_count) * kSymbolSize) || !img.has(strings, 4))
            return "symbol table outside the file";
        const size_t strings_size = img.u32(strings);
        for (size_t i = 0; i < symbol_count; ++i) {
            const size_t at = symbol_table + i * kSymbolSize;
            const unsigned aux = b[at + 17];
            const int16_t number = int16_t(img.u16(at + 12));
            std::string name;
            if (img.u32(at) == 0) {
                const size_t offset = img.u32(at + 4);
                for (size_t p = strings + offset; offset < strings_size && p < b.size() && b[p] != 0; ++p)
                    name += char(b[p]);
            } else {
                for (size_t p = at; p < at + 8 && b[p] != 0; ++p)
                    name += char(b[p]);
            }
            if (number > 0 && size_t(number) <= img.sections.size())
                img.symbols.push_back({name, img.sections[size_t(number) - 1].va + img.u32(at + 8),
                                       img.u16(at + 14) == kFunctionType});
            i += aux;
        }
        std::sort(img.symbols.begin(), img.symbols.end(),
                  [](const Symbol &x, const Symbol &y) { return x.rva < y.rva; });
    }
    return std::nullopt;
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// The framework function `name` as the image's symbols name it: with the leading underscore of
// 32-bit x86 and, for a callee-cleans definition, its argument bytes.
bool names_function(const std::string &symbol, const std::string &name, bool wide) {
    const std::string bare = wide ? name : "_" + name;
    return symbol == bare || symbol.rfind(bare + "@", 0) == 0;
}

} // namespace

FrameworkBindReport check_framework_bind(const std::vector<uint8_t> &bytes,
                                         const FrameworkExpectation &wanted) {
    FrameworkBindReport report;
    Image img(bytes);
    if (auto error = read(img)) {
        report.broken.push_back(*error);
        return report;
    }
    const size_t p = img.pointer();
    const uint32_t record_size = img.wide ? 48 : 32;
    const size_t at_component = p, at_version = 2 * p, at_count = 2 * p + 12, at_table = 2 * p + 16;

    // The record: its own size first, then the component name and the version.
    std::vector<uint32_t> records;
    for (const Section &s : img.sections) {
        const size_t span = std::min(s.vsize ? s.vsize : s.raw_size, s.raw_size);
        for (size_t off = 0; off + record_size <= span; off += 4) {
            const size_t at = s.raw_offset + off;
            if (img.u32(at) == record_size && img.u32(at + at_version) == wanted.major &&
                img.u32(at + at_version + 4) == wanted.minor)
                records.push_back(s.va + uint32_t(off));
        }
    }
    const std::string version = std::to_string(wanted.major) + "." + std::to_string(wanted.minor);
    if (records.size() != 1) {
        report.broken.push_back(
            records.empty() ? "no bind record of the framework " + version + " in the image's data (size " +
                                  std::to_string(record_size) + ")"
                            : std::to_string(records.size()) + " bind records of the framework " + version);
        return report;
    }
    const uint32_t record = records[0];
    report.record_rva = record;
    const size_t at = *img.file_at(record, record_size);

    std::string component;
    if (auto name = img.target_at(record + uint32_t(at_component)))
        if (auto text = img.file_at(*name, 2))
            for (size_t q = *text; img.has(q, 2) && img.u16(q) != 0 && component.size() < 64; q += 2)
                component += char(img.u16(q));
    if (component != "KmdfLibrary")
        report.broken.push_back("the bind record names component \"" + component + "\", not \"KmdfLibrary\"");

    const uint32_t count = img.u32(at + at_count);
    if (count != wanted.table_entries)
        report.broken.push_back("the bind record asks for " + std::to_string(count) + " entries, not " +
                                std::to_string(wanted.table_entries));

    const auto table = img.target_at(record + uint32_t(at_table));
    const uint64_t table_bytes = uint64_t(wanted.table_entries) * p;
    if (table) {
        report.table_rva = *table;
        if (record + record_size > *table && record < *table + table_bytes)
            report.broken.push_back("the bind record lies inside the table the bind fills");
    }
    const Section *home = table ? img.section_of(*table, table_bytes) : nullptr;
    if (!table || !home || !(home->flags & kScnMemWrite)) {
        report.broken.push_back("FuncTable points at no " + std::to_string(wanted.table_entries) +
                                " writable entries of the image");
        return report;
    }

    report.summary = "framework " + version + " bind record at RVA " + hex(record) + ", " +
                     std::to_string(wanted.table_entries) + "-entry table at RVA " + hex(*table);
    if (img.wide) {
        // x86-64 code reaches its data relative to the instruction, with no relocation to find it by.
        report.summary += " (calls not checked on x86-64)";
        return report;
    }

    if (img.symbols.empty()) {
        report.broken.push_back("no symbol table: the framework calls cannot be told apart");
        return report;
    }
    size_t checked = 0;
    for (const auto &[name, index] : wanted.calls) {
        auto symbol = std::find_if(img.symbols.begin(), img.symbols.end(), [&](const Symbol &s) {
            return s.function && names_function(s.name, name, img.wide);
        });
        if (symbol == img.symbols.end())
            continue; // a function the image does not call is not linked in
        auto next = std::upper_bound(img.symbols.begin(), img.symbols.end(), symbol->rva,
                                     [](uint32_t rva, const Symbol &s) { return rva < s.rva; });
        const uint32_t end = next != img.symbols.end() ? next->rva : symbol->rva + 64;
        std::set<uint32_t> slots;
        bool misaligned = false;
        for (auto r = std::lower_bound(img.relocations.begin(), img.relocations.end(), symbol->rva);
             r != img.relocations.end() && *r < end; ++r) {
            const auto target = img.target_at(*r);
            if (!target || *target < *table || *target >= *table + table_bytes)
                continue;
            if ((*target - *table) % p != 0)
                misaligned = true;
            slots.insert(uint32_t((*target - *table) / p));
        }
        if (misaligned || slots.size() != 1 || *slots.begin() != index) {
            std::string found;
            for (uint32_t s : slots)
                found += (found.empty() ? "" : ", ") + std::to_string(s);
            report.broken.push_back(name + " calls through table entry " + (found.empty() ? "none" : found) +
                                    (misaligned ? " (misaligned)" : "") + ", not " + std::to_string(index));
        }
        ++checked;
    }
    if (checked == 0)
        report.broken.push_back("no framework call found among the image's symbols");
    report.summary += ", " + std::to_string(checked) + " calls at their " + version + " indices";
    return report;
}

} // namespace kernel_image
