// record-reader: prints a handset's stored test results as a table.
//   record-reader FILE [--image] [--support PROPERTIES_FILE]
// FILE holds the 20 record bytes, or with --image a copy of the whole partition. PROPERTIES_FILE lists the
// handset model's properties ("name=value" lines or the handset's "[name]: [value]" listing); without it
// every test counts towards the verdict.
#include "record_reader.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr, "usage: record-reader FILE [--image] [--support PROPERTIES_FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::string file, support_file;
    bool image = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--image") == 0) {
            image = true;
        } else if (std::strcmp(argv[i], "--support") == 0) {
            if (i + 1 >= argc)
                return usage();
            support_file = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        } else if (argv[i][0] == '-' || !file.empty()) {
            return usage();
        } else {
            file = argv[i];
        }
    }
    if (file.empty())
        return usage();

    std::string error;
    uint32_t support = record_reader::kAllSupported;
    if (!support_file.empty() && !record_reader::support_bits_from_file(support_file, &support, &error)) {
        std::fprintf(stderr, "record-reader: %s\n", error.c_str());
        return 1;
    }
    record_reader::DecodedRecord record;
    bool ok = image ? record_reader::read_partition_image(file, support, &record, &error)
                    : record_reader::read_record_file(file, support, &record, &error);
    if (!ok) {
        std::fprintf(stderr, "record-reader: %s\n", error.c_str());
        return 1;
    }
    std::fputs(record_reader::format_record(record).c_str(), stdout);
    return 0;
}
