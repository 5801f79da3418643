// The handset's byte stream to a host file instead of the loop back: what the port driver sends
// on bulk OUT is written to the file, what the file gives is served on bulk IN. With a pty the
// handset agent (or any host program) sits at the other end.
//
// The file is named by the REG_SZ value HostPath in the bus driver's service key, as a DOS path
// (Z:\tmp\bench-pty, which Wine maps to /tmp/bench-pty). Everything here runs at passive level.
#pragma once

#include "kernel_api.h"
#include "usb_api.h"

#include "usbbus/sim_device.h"

struct HOST_BRIDGE {
    WCHAR Path[260]; // NT name (\??\...), empty: no bridge
    HANDLE Reader;   // reads end within 100 ms (serial time-outs), so the reader sees a stop
    HANDLE Writer;
    HANDLE ReaderThread;
    PVOID ReaderThreadObject;
    volatile LONG Stop;
    PSIMUSB_DEVICE Device;
    IO_STATUS_BLOCK ReadStatus;
    UCHAR InBuffer[512];
    UCHAR OutBuffer[4096];
    ULONG BytesIn;  // host -> handset's bulk IN
    ULONG BytesOut; // bulk OUT -> host
};

// Reads HostPath from the service key; true when a bridge is asked for.
bool HostBridgeConfigure(HOST_BRIDGE *bridge, PUNICODE_STRING RegistryPath);
// Opens the file and starts the reader thread.
NTSTATUS HostBridgeStart(HOST_BRIDGE *bridge, PSIMUSB_DEVICE device);
// Moves what the port driver sent on bulk OUT to the file; the bus's worker calls it after every
// completion pass.
void HostBridgePump(HOST_BRIDGE *bridge);
// Stops the reader thread, waits for it and closes the file.
void HostBridgeStop(HOST_BRIDGE *bridge);
