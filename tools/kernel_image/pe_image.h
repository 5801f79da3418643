// What a Windows kernel image must be, checked on its bytes: a native-subsystem executable image of
// the expected architecture that is no DLL, imports only the modules it is allowed to, carries
// unwind data covering its entry on x86-64, and holds the checksum the platform's loader verifies
// for drivers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kernel_image {

enum class Arch { X86, X86_64 };

struct ImageFacts {
    Arch arch = Arch::X86;
    uint16_t subsystem = 0;
    uint16_t characteristics = 0;
    uint32_t entry_rva = 0;
    uint32_t time_stamp = 0;
    uint32_t stored_checksum = 0;
    size_t checksum_offset = 0;       // file offset of the checksum field
    std::vector<std::string> imports; // module names as stored, in import order
    size_t unwind_entries = 0;        // x86-64: function table entries
    bool entry_unwound = false;       // x86-64: the entry lies inside one of them
};

// Reads the headers, import names and function table. Empty result: not a PE image, or one whose
// headers or tables point outside the file; `error` says which.
std::optional<ImageFacts> read_image(const std::vector<uint8_t> &bytes, std::string &error);

// The platform's image checksum: 16-bit one's-complement-style sum of the file with the checksum
// field left out, folded to 16 bits, plus the file length.
uint32_t compute_checksum(const std::vector<uint8_t> &bytes, size_t checksum_offset);

struct Rules {
    Arch arch = Arch::X86_64;
    std::vector<std::string> allowed_imports; // compared without regard to case
    bool require_checksum = true;             // the stored checksum must be the computed one
};

// Every rule the image breaks, one sentence each; empty when it keeps them all.
std::vector<std::string> check_image(const ImageFacts &facts, const std::vector<uint8_t> &bytes,
                                     const Rules &rules);

const char *arch_name(Arch arch);
std::optional<Arch> arch_from_name(const std::string &name);

} // namespace kernel_image
