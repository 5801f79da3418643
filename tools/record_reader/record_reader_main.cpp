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

const char *const kUsage =
    "usage: record-reader FILE [--image] [--support PROPERTIES_FILE]\n"
    "  FILE        the 20-byte result record, or with --image a copy of the whole result partition\n"
    "              (/dev/block/mmcblk0p2; the record is the 20 bytes at offset 10485248, 0x9FFE00)\n"
    "  --support   the handset's properties (name=value lines or the [name]: [value] listing of getprop),\n"
    "              to name the tests the handset model leaves out of the verdict\n"
    "Exit status: 0 a record the agent writes, decoded; 1 the file cannot be read or its bytes are not a\n"
    "record the agent writes (the table says why); 2 usage error.\n";

int usage_error(const std::string &what) {
    std::fprintf(stderr, "record-reader: %s\n%s", what.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::string file, support_file;
    bool image = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--image") {
            image = true;
        } else if (a == "--support") {
            if (i + 1 >= argc)
                return usage_error("--support needs a PROPERTIES_FILE");
            support_file = argv[++i];
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option '" + a + "'");
        } else if (!file.empty()) {
            return usage_error("one FILE only ('" + file + "' and '" + a + "' given)");
        } else {
            file = a;
        }
    }
    if (file.empty())
        return usage_error("no FILE given");

    std::string error;
    uint32_t support = record_reader::kAllSupported;
    if (!support_file.empty() && !record_reader::support_bits_from_file(support_file, &support, &error)) {
        std::fprintf(stderr, "record-reader: --support: %s\n", error.c_str());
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
    return record.not_agent_record.empty() ? 0 : 1;
}
