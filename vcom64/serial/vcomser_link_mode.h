// The link modes the USB configuration chooses, which decide whether a serial control request
// may run at all.
#pragma once

#include "kernel_api.h"

// LinkMode values chosen by the USB configuration; below VCOM_LINK_BULK_PAIR no configuration is
// in effect.
enum : UCHAR {
    VCOM_LINK_BULK_PAIR = 3,
    VCOM_LINK_NO_PIPES = 4,
    VCOM_LINK_UNUSABLE = 255,
};
