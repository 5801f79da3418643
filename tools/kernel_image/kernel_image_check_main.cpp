// kernel-image-check --arch x86|x86-64 --allow MODULE,... [--framework 1.9] [--write-checksum] IMAGE...
//
// Checks each image against the rules of a Windows kernel image (pe_image.h) and prints one line per
// image with what it is, or each broken rule. --write-checksum first stores the image's checksum (the
// build's last step on a fresh image); without it the stored checksum must be right. --framework 1.9:
// the image is a driver bound to the framework 1.9 and must carry that bind (framework_bind.h), every
// framework call at its index in the facts table of the binding layer.
// Exit 0: every image keeps the rules; 1: one does not or cannot be read; 2: usage.
#include "framework_bind.h"
#include "fx_binary_facts.h"
#include "pe_image.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(
        stderr,
        "usage: kernel-image-check --arch x86|x86-64 --allow MODULE,... [--framework 1.9] [--write-checksum] "
        "IMAGE...\n");
    return 2;
}

std::vector<std::string> split(const std::string &list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            out.push_back(item);
    return out;
}

bool read_file(const std::string &path, std::vector<uint8_t> &bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_checksum(const std::string &path, size_t offset, uint32_t checksum) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    const char field[4] = {char(checksum & 0xFF), char(checksum >> 8 & 0xFF), char(checksum >> 16 & 0xFF),
                           char(checksum >> 24 & 0xFF)};
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(field, sizeof field);
    return static_cast<bool>(out);
}

// The 1.9 bind as the binding layer presents it: its table size and every function it calls.
kernel_image::FrameworkExpectation framework_1_9() {
    kernel_image::FrameworkExpectation wanted;
    wanted.major = FX_FRAMEWORK_MAJOR;
    wanted.minor = FX_FRAMEWORK_MINOR;
    wanted.table_entries = FX_TABLE_ENTRIES_V1_9;
#define KIC_CALL_ROW(Name, Index, Count, Source) wanted.calls.emplace_back(#Name, Index);
    FX_BOUND_FUNCTIONS(KIC_CALL_ROW)
    return wanted;
}

} // namespace

int main(int argc, char **argv) {
    using namespace kernel_image;
    Rules rules;
    bool have_arch = false, fix = false, framework = false;
    std::vector<std::string> images;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--arch" && i + 1 < argc) {
            const auto arch = arch_from_name(argv[++i]);
            if (!arch)
                return usage();
            rules.arch = *arch;
            have_arch = true;
        } else if (arg == "--allow" && i + 1 < argc) {
            rules.allowed_imports = split(argv[++i]);
        } else if (arg == "--framework" && i + 1 < argc) {
            if (std::string(argv[++i]) != "1.9")
                return usage();
            framework = true;
        } else if (arg == "--write-checksum") {
            fix = true;
        } else if (!arg.empty() && arg[0] != '-') {
            images.push_back(arg);
        } else {
            return usage();
        }
    }
    if (!have_arch || images.empty())
        return usage();

    int result = 0;
    for (const std::string &path : images) {
        std::vector<uint8_t> bytes;
        std::string error;
        if (!read_file(path, bytes)) {
            std::printf("%s: FAILED: cannot be read\n", path.c_str());
            result = 1;
            continue;
        }
        auto facts = read_image(bytes, error);
        if (!facts) {
            std::printf("%s: FAILED: %s\n", path.c_str(), error.c_str());
            result = 1;
            continue;
        }
        if (fix) {
            const uint32_t checksum = compute_checksum(bytes, facts->checksum_offset);
            if (!write_checksum(path, facts->checksum_offset, checksum)) {
                std::printf("%s: FAILED: the checksum cannot be written\n", path.c_str());
                result = 1;
                continue;
            }
            for (int b = 0; b < 4; ++b)
                bytes[facts->checksum_offset + b] = static_cast<uint8_t>(checksum >> (8 * b));
            facts->stored_checksum = checksum;
        }
        auto broken = check_image(*facts, bytes, rules);
        std::string bind;
        if (framework) {
            auto report = check_framework_bind(bytes, framework_1_9());
            broken.insert(broken.end(), report.broken.begin(), report.broken.end());
            bind = report.summary;
        }
        if (!broken.empty()) {
            for (const std::string &rule : broken)
                std::printf("%s: FAILED: %s\n", path.c_str(), rule.c_str());
            result = 1;
            continue;
        }
        std::string imports;
        for (const std::string &module : facts->imports)
            imports += (imports.empty() ? "" : " ") + module;
        std::printf("%s: native %s image, imports %s", path.c_str(), arch_name(facts->arch), imports.c_str());
        if (facts->arch == Arch::X86_64)
            std::printf(", %zu unwind entries", facts->unwind_entries);
        std::printf(", checksum 0x%08X", facts->stored_checksum);
        if (!bind.empty())
            std::printf(", %s", bind.c_str());
        std::printf("\n");
    }
    return result;
}
