// Sub cmd 0x00: the handset's software version, extended with the serial number kept on a raw partition.
#pragma once

#include "cmd_interface.h"

#include <cstddef>

constexpr const char *kSerialPartition = "/dev/block/mmcblk0p8";
constexpr const char *kVersionProperty = "ro.build.qvr.ver";

CmdInterface *version_info_create(CmdListener *listener, int id);

// The place where a version text is cut before the serial number goes in: the first '_' after the second dot,
// unless a third dot comes first. -1 when there is none (the text is then sent as it is).
int version_cut_point(const char *version);
