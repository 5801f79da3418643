// Makes the root directory of a simulated handset for a scenario: the files the agent reads, the description
// of the parts a file cannot be (DIR/handset.sim), and the shell handler that plays the handset's tools.
#pragma once

#include "scenarios.h"

#include <string>

namespace handset_sim {

// The partition image holding the result record, and the support properties, under the root.
constexpr const char *kRecordPartition = "/dev/block/mmcblk0p2";
constexpr const char *kPropertiesFile = "/properties";
// The serial characters of the handset's serial number record, after the product's four-character prefix: the
// agent reads 24 bytes and sends the 20 characters with its version.
constexpr const char kSimulatedSerialNumber[] = "SIM00000000000000001";
static_assert(sizeof(kSimulatedSerialNumber) == 21, "a serial number is 20 characters");

bool write_handset_root(const std::string &root, const Scenario &scenario, std::string *error);
// The description text alone (for people: `handset-sim --describe`).
std::string handset_description(const Scenario &scenario);

} // namespace handset_sim
