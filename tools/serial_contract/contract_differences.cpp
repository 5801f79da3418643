#include "contract_differences.h"

#include <cstring>

namespace serial_contract {

const std::vector<Difference> &differences() {
    static const char kTallicom[] = "usbcomm/README.md";
    static const std::vector<Difference> table = {
        {"tallicom", "", "wait-second", kTallicom, "WaitCommEvent while one is pending (`wait-second`)"},
        {"tallicom", "", "escape", kTallicom,
         "EscapeCommFunction SETBREAK, CLRBREAK, SETXOFF, SETXON (`escape`)"},
        {"tallicom", "", "props-data-bits", kTallicom,
         "GetCommProperties data bits, stop bits and parity (`props-data-bits`, `props-stop-parity`)"},
        {"tallicom", "", "props-stop-parity", kTallicom,
         "GetCommProperties data bits, stop bits and parity (`props-data-bits`, `props-stop-parity`)"},
    };
    return table;
}

const Difference *find_difference(const char *driver, const char *mode, const char *row) {
    for (const Difference &d : differences())
        if (std::strcmp(d.driver, driver) == 0 && std::strcmp(d.row, row) == 0 &&
            (d.mode[0] == '\0' || std::strcmp(d.mode, mode) == 0))
            return &d;
    return nullptr;
}

} // namespace serial_contract
