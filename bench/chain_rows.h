// The whole system per frame: the station's link to the real agent, straight on a pty or through a port
// driver on the stand-ins (the handset's USB device bridged to the agent's serial device), and the agent's
// own work per frame. The agent's mandated pauses are counted by its host backend instead of slept, so the
// figures are the work alone; the rows say how much pausing each frame had taken out.
#pragma once

#include "baseline_rows.h"

#include <string>

namespace bench {

// `driver` is "none" (the pty alone), "brevicom" or "tallicom" (whose DriverEntry this program carries);
// `agent` the testagent binary. False, with the reason in *error, when the session could not run.
bool add_chain_rows(std::vector<Row> &rows, const Size &size, const std::string &driver,
                    const std::string &agent, std::string *error);

// The name of the station's row for a path and command, for other rows to take as their baseline.
std::string station_row_name(const std::string &driver, const std::string &command);

} // namespace bench
