// The bench bus's control device, through which a Win32 program on the bench tells the handset to
// stop taking bytes on its bulk OUT pipe and to take them again (the serial contract table's rows
// about pending writes). Shared by the bus driver and contract_station.exe.
#pragma once

// "\\.\BenchUsbHandset" from Win32; the kernel's names in bench_bus.cpp.
#define BENCH_HANDSET_CONTROL_DOS_NAME "\\\\.\\BenchUsbHandset"
// Device type FILE_DEVICE_UNKNOWN (0x22), functions 0x800 and 0x801, buffered, any access: no
// input, no output.
#define BENCH_HANDSET_HOLD_OUT 0x00222000u
#define BENCH_HANDSET_RELEASE_OUT 0x00222004u
