// Where a driver departs from a row of the contract table on purpose: the row of its README's
// differences table that says so. A failing row with an entry here is a difference, not a failure;
// every entry must name a row its README still has (checked by serial_contract_tests).
#pragma once

#include <vector>

namespace serial_contract {

struct Difference {
    const char *driver;     // "brevicom" or "tallicom"
    const char *mode;       // the receive mode it applies to ("" for every mode)
    const char *row;        // the contract row's id
    const char *readme;     // the README, from the repository's root
    const char *readme_row; // the first cell of that README table's row, exactly
};

const std::vector<Difference> &differences();

// The entry for the driver, mode and row, or nullptr.
const Difference *find_difference(const char *driver, const char *mode, const char *row);

} // namespace serial_contract
