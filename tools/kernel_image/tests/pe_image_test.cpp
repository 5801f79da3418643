#include "pe_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace kernel_image;

// A small image as a linker lays it out: headers, then one section at RVA 0x1000 (file offset 0x200)
// holding the import descriptors, the modules' names and, on x86-64, the function table.
struct ImageShape {
    Arch arch = Arch::X86_64;
    uint16_t subsystem = 1;
    uint16_t characteristics = 0x0022; // executable, large-address aware
    std::vector<std::string> imports = {"ntoskrnl.exe", "HAL.dll"};
    bool unwind = true;
    bool entry_unwound = true;
};

void put16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

std::vector<uint8_t> make_image(const ImageShape &shape) {
    const bool wide = shape.arch == Arch::X86_64;
    const size_t optional_size = wide ? 240 : 224;
    std::vector<uint8_t> b(0x400, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3C, 0x80);
    put32(b, 0x80, 0x00004550);
    const size_t coff = 0x84, opt = coff + 20;
    put16(b, coff, wide ? 0x8664 : 0x014C);
    put16(b, coff + 2, 1);
    put16(b, coff + 16, optional_size);
    put16(b, coff + 18, shape.characteristics);
    put16(b, opt, wide ? 0x020B : 0x010B);
    const uint32_t entry = 0x1180;
    put32(b, opt + 16, entry);
    put16(b, opt + 68, shape.subsystem);
    const size_t dirs = opt + (wide ? 112 : 96);
    put32(b, dirs - 4, 16);
    const size_t section = opt + optional_size;
    std::memcpy(&b[section], ".text", 5);
    put32(b, section + 8, 0x200);   // virtual size
    put32(b, section + 12, 0x1000); // virtual address
    put32(b, section + 16, 0x200);  // raw size
    put32(b, section + 20, 0x200);  // raw offset
    // Import descriptors at RVA 0x1000, names from RVA 0x1080.
    uint32_t name_rva = 0x1080;
    for (size_t i = 0; i < shape.imports.size(); ++i) {
        put32(b, 0x200 + i * 20 + 12, name_rva);
        put32(b, 0x200 + i * 20 + 16, 0x1100);
        std::memcpy(&b[0x200 + (name_rva - 0x1000)], shape.imports[i].c_str(), shape.imports[i].size());
        name_rva += 16;
    }
    put32(b, dirs + 8, 0x1000);
    put32(b, dirs + 12, uint32_t((shape.imports.size() + 1) * 20));
    if (wide && shape.unwind) {
        // Two functions: 0x1140..0x1170 and one that holds the entry, or not.
        put32(b, 0x200 + 0x160, 0x1140);
        put32(b, 0x200 + 0x164, 0x1170);
        put32(b, 0x200 + 0x16C, shape.entry_unwound ? 0x1170 : 0x1190);
        put32(b, 0x200 + 0x170, shape.entry_unwound ? 0x11A0 : 0x11B0);
        put32(b, dirs + 24, 0x1160);
        put32(b, dirs + 28, 24);
    }
    const ImageFacts facts = *[&] {
        std::string error;
        return read_image(b, error);
    }();
    put32(b, facts.checksum_offset, compute_checksum(b, facts.checksum_offset));
    return b;
}

std::string broken(const ImageShape &shape, const Rules &rules) {
    const auto bytes = make_image(shape);
    std::string error;
    const auto facts = read_image(bytes, error);
    if (!facts)
        return "unreadable: " + error;
    std::string out;
    for (const std::string &rule : check_image(*facts, bytes, rules))
        out += rule + "\n";
    return out;
}

const Rules kKernelX64{Arch::X86_64, {"ntoskrnl.exe", "hal.dll", "usbd.sys"}, true};

TEST(KernelImage, ChecksumIsTheFoldedWordSumWithoutItsFieldPlusTheLength) {
    // Words 0x0001, 0x0002, (field), 0xFFFF: 0x10002 folds to 0x0003; ten bytes long.
    const std::vector<uint8_t> small = {0x01, 0x00, 0x02, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xFF, 0xFF};
    EXPECT_EQ(compute_checksum(small, 4), 0x0003u + 10);
    // An odd length counts the last byte as the low half of a word.
    const std::vector<uint8_t> odd = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF};
    EXPECT_EQ(compute_checksum(odd, 2), ((0xFFFFu + 0xFFu) & 0xFFFF) + 1 + 7);
}

TEST(KernelImage, ANativeImageWithKernelImportsAndUnwindDataPasses) {
    EXPECT_EQ(broken({}, kKernelX64), "");
    ImageShape x86;
    x86.arch = Arch::X86;
    x86.unwind = false;
    EXPECT_EQ(broken(x86, {Arch::X86, {"ntoskrnl.exe", "hal.dll"}, true}), "");
    std::string error;
    const auto facts = read_image(make_image({}), error);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->imports, (std::vector<std::string>{"ntoskrnl.exe", "HAL.dll"}));
    EXPECT_EQ(facts->unwind_entries, 2u);
}

TEST(KernelImage, EachBrokenRuleIsReported) {
    struct Case {
        const char *what;
        ImageShape shape;
        Rules rules;
        const char *expected;
    };
    ImageShape console, dll, user_import, no_unwind, entry_bare, x86;
    console.subsystem = 3;
    dll.characteristics = 0x2022;
    user_import.imports = {"ntoskrnl.exe", "KERNEL32.dll"};
    no_unwind.unwind = false;
    entry_bare.entry_unwound = false;
    x86.arch = Arch::X86;
    const Case cases[] = {
        {"console program", console, kKernelX64, "subsystem 3, not native"},
        {"DLL", dll, kKernelX64, "marked as a DLL"},
        {"user-mode import", user_import, kKernelX64,
         "imports KERNEL32.dll, which is not an allowed kernel module"},
        {"no unwind data", no_unwind, kKernelX64, "no unwind data"},
        {"entry without unwind data", entry_bare, kKernelX64, "the entry point has no unwind data"},
        {"other architecture", x86, kKernelX64, "an x86 image where x86-64 is wanted"},
    };
    for (const Case &c : cases)
        EXPECT_NE(broken(c.shape, c.rules).find(c.expected), std::string::npos)
            << c.what << ": " << broken(c.shape, c.rules);
    auto bytes = make_image({});
    bytes[0x300] ^= 1; // a byte changed after the checksum was written
    std::string error;
    const auto facts = read_image(bytes, error);
    ASSERT_TRUE(facts);
    const auto rules = check_image(*facts, bytes, kKernelX64);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_NE(rules[0].find("stored"), std::string::npos);
}

TEST(KernelImage, TruncatedOrForeignFilesAreNoImages) {
    std::string error;
    EXPECT_FALSE(read_image({'M', 'Z'}, error));
    auto bytes = make_image({});
    bytes.resize(0x150);
    EXPECT_FALSE(read_image(bytes, error));
    EXPECT_FALSE(error.empty());
    auto elf = make_image({});
    elf[0] = 0x7F;
    EXPECT_FALSE(read_image(elf, error));
}

} // namespace
