// The table of serial contract cases: what the platform's documentation of the comm functions and of
// the serial control codes promises a station program, one row per promise, each with the page it
// comes from. A row runs on any Port (contract_port.h) and judges what the driver behind it answered.
#pragma once

#include "contract_port.h"

#include <string>
#include <vector>

namespace serial_contract {

enum class Verdict {
    Pass, // the driver kept the promise
    Fail, // it did not (detail says what it answered)
    Gap,  // the host cannot make the case (detail says why); never a driver's pass
};

struct Outcome {
    Verdict verdict = Verdict::Pass;
    std::string detail;
};

struct Row {
    const char *id;       // short and stable: differences tables name rows by it
    const char *call;     // the comm function or control code the row is about
    const char *contract; // the answer the platform promises
    const char *page;     // the documentation page(s) it comes from (learn.microsoft.com)
    const char *says;     // what the page says, in our words
    Outcome (*run)(Port &port);
};

// Every row, in the order they run; the last one removes the device.
const std::vector<Row> &rows();

// The port's state every row starts from: no time-outs but "return at once", 115200 8N1, no events
// in the mask, both queues purged, the handset taking bytes.
void reset_port(Port &port);

} // namespace serial_contract
