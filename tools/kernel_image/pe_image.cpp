#include "pe_image.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace kernel_image {

namespace {

constexpr uint16_t kMachineX86 = 0x014C;
constexpr uint16_t kMachineX86_64 = 0x8664;
constexpr uint16_t kMagicPe32 = 0x010B;
constexpr uint16_t kMagicPe32Plus = 0x020B;
constexpr uint16_t kExecutableImage = 0x0002;
constexpr uint16_t kDll = 0x2000;
constexpr uint16_t kSubsystemNative = 1;
constexpr unsigned kImportDirectory = 1;
constexpr unsigned kExceptionDirectory = 3;
constexpr size_t kRuntimeFunctionSize = 12;
constexpr size_t kImportDescriptorSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kMaxImportedModules = 256; // far beyond any driver; ends a table that never ends

struct Reader {
    const std::vector<uint8_t> &bytes;
    bool has(size_t offset, size_t size) const {
        return offset <= bytes.size() && size <= bytes.size() - offset;
    }
    uint16_t u16(size_t offset) const {
        return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
    }
    uint32_t u32(size_t offset) const {
        return static_cast<uint32_t>(u16(offset)) | static_cast<uint32_t>(u16(offset + 2)) << 16;
    }
};

struct Section {
    uint32_t virtual_address;
    uint32_t virtual_size;
    uint32_t raw_offset;
    uint32_t raw_size;
};

// File offset of `size` bytes at `rva`, when a section holds them in the file.
std::optional<size_t> file_offset(const std::vector<Section> &sections, uint32_t rva, size_t size) {
    for (const Section &s : sections) {
        const uint64_t span = std::min(s.virtual_size ? s.virtual_size : s.raw_size, s.raw_size);
        if (rva >= s.virtual_address && uint64_t(rva) - s.virtual_address + size <= span)
            return size_t(s.raw_offset) + (rva - s.virtual_address);
    }
    return std::nullopt;
}

std::string lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

const char *arch_name(Arch arch) {
    return arch == Arch::X86_64 ? "x86-64" : "x86";
}

std::optional<Arch> arch_from_name(const std::string &name) {
    if (name == "x86-64")
        return Arch::X86_64;
    if (name == "x86")
        return Arch::X86;
    return std::nullopt;
}

std::optional<ImageFacts> read_image(const std::vector<uint8_t> &bytes, std::string &error) {
    const Reader r{bytes};
    if (!r.has(0, 0x40) || bytes[0] != 'M' || bytes[1] != 'Z') {
        error = "no MZ header";
        return std::nullopt;
    }
    const size_t pe = r.u32(0x3C);
    if (!r.has(pe, 24) || r.u32(pe) != 0x00004550) {
        error = "no PE signature";
        return std::nullopt;
    }
    const size_t coff = pe + 4;
    const uint16_t machine = r.u16(coff);
    const uint16_t section_count = r.u16(coff + 2);
    const uint16_t optional_size = r.u16(coff + 16);
    const size_t opt = coff + 20;
    if (!r.has(opt, optional_size) || optional_size < 2) {
        error = "optional header outside the file";
        return std::nullopt;
    }
    ImageFacts facts;
    const uint16_t magic = r.u16(opt);
    if (machine == kMachineX86_64 && magic == kMagicPe32Plus) {
        facts.arch = Arch::X86_64;
    } else if (machine == kMachineX86 && magic == kMagicPe32) {
        facts.arch = Arch::X86;
    } else {
        char text[80];
        std::snprintf(text, sizeof text,
                      "machine 0x%04X with optional header magic 0x%03X is no x86 or x86-64 image", machine,
                      magic);
        error = text;
        return std::nullopt;
    }
    const size_t directories = opt + (facts.arch == Arch::X86_64 ? 112 : 96);
    const size_t count_at = directories - 4;
    if (count_at + 4 > opt + optional_size) {
        error = "optional header too short";
        return std::nullopt;
    }
    const uint32_t directory_count = r.u32(count_at);
    if (directories + size_t(directory_count) * 8 > opt + optional_size) {
        error = "data directories outside the optional header";
        return std::nullopt;
    }
    facts.time_stamp = r.u32(coff + 4);
    facts.characteristics = r.u16(coff + 18);
    facts.entry_rva = r.u32(opt + 16);
    facts.checksum_offset = opt + 64;
    facts.stored_checksum = r.u32(opt + 64);
    facts.subsystem = r.u16(opt + 68);

    const size_t section_table = opt + optional_size;
    if (!r.has(section_table, size_t(section_count) * kSectionHeaderSize)) {
        error = "section table outside the file";
        return std::nullopt;
    }
    std::vector<Section> sections;
    for (size_t i = 0; i < section_count; ++i) {
        const size_t at = section_table + i * kSectionHeaderSize;
        const Section s{r.u32(at + 12), r.u32(at + 8), r.u32(at + 20), r.u32(at + 16)};
        if (!r.has(s.raw_offset, s.raw_size)) {
            error = "a section's data lies outside the file";
            return std::nullopt;
        }
        sections.push_back(s);
    }
    auto directory = [&](unsigned index) -> std::pair<uint32_t, uint32_t> {
        if (index >= directory_count)
            return {0, 0};
        return {r.u32(directories + index * 8), r.u32(directories + index * 8 + 4)};
    };

    if (auto [rva, size] = directory(kImportDirectory); rva != 0 && size != 0) {
        for (uint32_t d = rva;; d += kImportDescriptorSize) {
            const auto at = file_offset(sections, d, kImportDescriptorSize);
            if (!at) {
                error = "import directory outside the file";
                return std::nullopt;
            }
            const uint32_t name_rva = r.u32(*at + 12);
            if (name_rva == 0 && r.u32(*at + 16) == 0)
                break;
            const auto name_at = file_offset(sections, name_rva, 1);
            if (!name_at) {
                error = "an imported module's name lies outside the file";
                return std::nullopt;
            }
            std::string name;
            for (size_t p = *name_at; p < bytes.size() && bytes[p] != 0 && name.size() < 256; ++p)
                name += static_cast<char>(bytes[p]);
            facts.imports.push_back(name);
            if (facts.imports.size() > kMaxImportedModules) {
                error = "import directory without its terminating entry";
                return std::nullopt;
            }
        }
    }

    if (facts.arch == Arch::X86_64) {
        if (auto [rva, size] = directory(kExceptionDirectory); rva != 0 && size != 0) {
            const auto at = file_offset(sections, rva, size);
            if (!at || size % kRuntimeFunctionSize != 0) {
                error = "function table outside the file or of a broken size";
                return std::nullopt;
            }
            facts.unwind_entries = size / kRuntimeFunctionSize;
            for (size_t i = 0; i < facts.unwind_entries; ++i) {
                const uint32_t begin = r.u32(*at + i * kRuntimeFunctionSize);
                const uint32_t end = r.u32(*at + i * kRuntimeFunctionSize + 4);
                if (facts.entry_rva >= begin && facts.entry_rva < end)
                    facts.entry_unwound = true;
            }
        }
    }
    return facts;
}

uint32_t compute_checksum(const std::vector<uint8_t> &bytes, size_t checksum_offset) {
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        if (i == checksum_offset || i == checksum_offset + 2)
            continue;
        const uint32_t word = bytes[i] | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + bytes.size());
}

std::vector<std::string> check_image(const ImageFacts &facts, const std::vector<uint8_t> &bytes,
                                     const Rules &rules) {
    std::vector<std::string> broken;
    if (facts.arch != rules.arch)
        broken.push_back(std::string("an ") + arch_name(facts.arch) + " image where " +
                         arch_name(rules.arch) + " is wanted");
    if (facts.subsystem != kSubsystemNative)
        broken.push_back("subsystem " + std::to_string(facts.subsystem) + ", not native (1)");
    if (!(facts.characteristics & kExecutableImage))
        broken.push_back("not marked as an executable image");
    if (facts.characteristics & kDll)
        broken.push_back("marked as a DLL");
    for (const std::string &module : facts.imports) {
        const std::string name = lower(module);
        const bool allowed = std::any_of(rules.allowed_imports.begin(), rules.allowed_imports.end(),
                                         [&](const std::string &a) { return lower(a) == name; });
        if (!allowed)
            broken.push_back("imports " + module + ", which is not an allowed kernel module");
    }
    if (facts.arch == Arch::X86_64) {
        if (facts.unwind_entries == 0)
            broken.push_back("no unwind data (empty function table)");
        else if (!facts.entry_unwound)
            broken.push_back("the entry point has no unwind data");
    }
    if (rules.require_checksum) {
        const uint32_t computed = compute_checksum(bytes, facts.checksum_offset);
        if (computed != facts.stored_checksum) {
            char text[80];
            std::snprintf(text, sizeof text, "checksum 0x%08X stored, 0x%08X computed", facts.stored_checksum,
                          computed);
            broken.push_back(text);
        }
    }
    return broken;
}

} // namespace kernel_image
