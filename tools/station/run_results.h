// What a line keeps of each handset run: the whole run as one JSON document, a line of the CSV summary, and
// JUnit XML (one test suite per handset) for systems that import test reports.
#pragma once

#include "handset_run.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace station {

nlohmann::json run_document(const HandsetRecord &record);
// A document written by run_document read back (for the history); false with the reason in *error.
bool record_from_document(const nlohmann::json &document, HandsetRecord *record, std::string *error);

std::string csv_header();
std::string csv_line(const HandsetRecord &record);
std::string junit_xml(const std::vector<HandsetRecord> &records);

// The file name stem of a run: serial (or port) and start time, with only characters every file system takes.
std::string run_file_stem(const HandsetRecord &record);
// `text` with every character a file name may not hold made '_'.
std::string file_safe(const std::string &text);

} // namespace station
