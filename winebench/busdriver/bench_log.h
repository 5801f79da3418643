// The bench drivers' records: plain text lines appended to a file that the test reads
// after the run. Every call must be made at passive level.
#pragma once

#include "kernel_api.h"
#include "usb_api.h"

#include "usbbus/sim_device.h"

struct BENCH_LOG {
    const WCHAR *Path;  // the file (an NT name); none: C:\windows\benchusb.log
    ULONG Lines;        // lines written
    ULONG FailedWrites; // lines lost because the file could not be opened or written
};

void BenchLogText(BENCH_LOG *log, const char *text);
// "<text>: status <8 hex digits>"
void BenchLogStatus(BENCH_LOG *log, const char *text, NTSTATUS status);
// "control type=21 request=22 value=0201 index=0000 length=0000 result=00000000"
void BenchLogControl(BENCH_LOG *log, const SIMUSB_CONTROL_RECORD *record);
// "endpoint 81 bytes=<decimal> transfers=<decimal> zlp=<decimal> failed=<decimal> cancelled=<decimal>
//  resets=<decimal>"
void BenchLogEndpoint(BENCH_LOG *log, UCHAR address, const SIMUSB_ENDPOINT_STATS *stats);
