// The agent's command table as the station knows it: every test's sub cmd, a name unique in the table, the
// result codes a working handset gives, and who judges it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace station {

enum class Judge {
    agent,       // the agent decides: its last code is 0 or 1
    operator_,   // the agent only runs the steps (a tone, a light, a vibration); the operator decides
    query,       // a question about the handset (version, options, saved flag): its usual frames pass
    placeholder, // does nothing and answers 0
};

struct CatalogueTest {
    uint8_t sub_cmd;
    const char *name;
    std::vector<uint32_t> passing; // the result codes of a working handset, in order
    std::vector<uint32_t>
        also_passing; // another answer of a working handset (the saved flag: 2, saved before)
    Judge judge;
    const char *question; // what the operator is asked (operator tests only)
};

// The whole table in the agent's registration order (the default plan).
const std::vector<CatalogueTest> &catalogue();
// By name ("vibrator_cmd") or by sub cmd in hexadecimal ("0x06", "06"); null when neither matches.
const CatalogueTest *find_test(const std::string &name_or_sub);

} // namespace station
