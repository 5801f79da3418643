// station history, report and import: what the line asks of the run history.
#pragma once

namespace station {

int history_main(int argc, char **argv);
int report_main(int argc, char **argv);
int import_main(int argc, char **argv);

} // namespace station
