/*
 * Carries bytes both ways between a simulated USB device and a host file or serial device. A
 * system thread reads the host side and hands the bytes to the device, while HostBridgePump, run
 * by its caller, drains the device into the file. HostBridgeConfigure must come first, as it
 * clears the whole structure; HostBridgeStart then opens the path and starts the thread, and
 * HostBridgeStop ends it. Each direction has its own handle, buffer and counter, so the two need
 * no lock between them.
 */
#include "host_bridge.h"

namespace {

NTSTATUS OpenFile(const WCHAR *name, ACCESS_MASK access, ULONG options, HANDLE *handle) {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    IO_STATUS_BLOCK io;
    return ZwCreateFile(handle, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, options | FILE_NON_DIRECTORY_FILE,
                        nullptr, 0);
}

// Host bytes go to the handset's bulk IN as they come. Each read ends within 100 ms (the serial
// time-outs set at start; a plain file ends at once), so a stop is seen that soon.
VOID NTAPI Reader(PVOID Context) {
    HOST_BRIDGE *bridge = (HOST_BRIDGE *)Context;
    LARGE_INTEGER poll;
    poll.QuadPart = -100 * 10000; // 100 ms: how soon a stop is seen
    // Exchanging 0 for 0 changes nothing: it is an atomic read of the flag that HostBridgeStop
    // sets from another thread.
    while (InterlockedCompareExchange(&bridge->Stop, 0, 0) == 0) {
        IO_STATUS_BLOCK &io = bridge->ReadStatus;
        io.Status = STATUS_PENDING;
        io.Information = 0;
        LARGE_INTEGER offset;
        offset.QuadPart = 0;
        NTSTATUS status = ZwReadFile(bridge->Reader, nullptr, nullptr, nullptr, &io, bridge->InBuffer,
                                     sizeof bridge->InBuffer, &offset, nullptr);
        // A read that succeeds with no bytes is treated like a failed one: the thread pauses
        // instead of spinning and then tries again. No error ends the loop; only Stop does.
        if (NT_SUCCESS(status) && io.Information > 0) {
            SimUsbSendIn(bridge->Device, 0x80, bridge->InBuffer, (ULONG)io.Information);
            bridge->BytesIn += (ULONG)io.Information;
        } else {
            KeDelayExecutionThread(KernelMode, FALSE, &poll); // nothing there (or the host side is closed)
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

bool HostBridgeConfigure(HOST_BRIDGE *bridge, PUNICODE_STRING RegistryPath) {
    RtlZeroMemory(bridge, sizeof *bridge);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, RegistryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
        return false;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"HostPath");
    // Header plus 255 characters and the terminator.
    ULONG buffer[(sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 256 * sizeof(WCHAR)) / sizeof(ULONG) + 1];
    PKEY_VALUE_PARTIAL_INFORMATION value = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, value, sizeof buffer, &length);
    ZwClose(key);
    // Four bytes are the least that can hold a character and its terminator. A value too long for
    // the buffer makes the query return a warning status, which NT_SUCCESS rejects, so such a path
    // gives no bridge rather than a cut one.
    if (!NT_SUCCESS(status) || value->Type != REG_SZ || value->DataLength < 2 * sizeof(WCHAR))
        return false;
    const WCHAR *text = (const WCHAR *)value->Data;
    ULONG chars = value->DataLength / sizeof(WCHAR);
    const WCHAR prefix[] = L"\\??\\";
    ULONG n = 0;
    for (ULONG i = 0; prefix[i] != 0; i++)
        bridge->Path[n++] = prefix[i];
    // Registry strings need not end in a zero, hence the bound by chars; 259 leaves room for the
    // terminator in Path. Z:\tmp\bench-pty has 16 characters, so n goes from 4 to 20, and anything
    // above 4 means that a path follows the prefix.
    for (ULONG i = 0; i < chars && text[i] != 0 && n < 259; i++)
        bridge->Path[n++] = text[i];
    bridge->Path[n] = 0;
    return n > 4;
}

NTSTATUS HostBridgeStart(HOST_BRIDGE *bridge, PSIMUSB_DEVICE device) {
    // Set before the thread exists, since Reader uses both from its first pass.
    bridge->Device = device;
    bridge->Stop = 0;
    NTSTATUS status =
        OpenFile(bridge->Path, FILE_READ_DATA | SYNCHRONIZE, FILE_SYNCHRONOUS_IO_NONALERT, &bridge->Reader);
    if (!NT_SUCCESS(status)) {
        bridge->Reader = nullptr;
        return status;
    }
    // A serial device (a host pty is one to Wine) otherwise ends a read only when its buffer is
    // full: return whatever has arrived as soon as one byte is there, or after 100 ms. A plain
    // file refuses the request, which changes nothing.
    SERIAL_TIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = MAXULONG;
    timeouts.ReadTotalTimeoutMultiplier = MAXULONG;
    timeouts.ReadTotalTimeoutConstant = 100;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    IO_STATUS_BLOCK io;
    ZwDeviceIoControlFile(bridge->Reader, nullptr, nullptr, nullptr, &io, IOCTL_SERIAL_SET_TIMEOUTS,
                          &timeouts, sizeof timeouts, nullptr, 0);
    // Writing gets a handle of its own because requests on one synchronous file object are
    // serialized: a write on the reader's handle would have to wait for the read in progress.
    status =
        OpenFile(bridge->Path, FILE_WRITE_DATA | SYNCHRONIZE, FILE_SYNCHRONOUS_IO_NONALERT, &bridge->Writer);
    if (NT_SUCCESS(status))
        status = PsCreateSystemThread(&bridge->ReaderThread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                      Reader, bridge);
    // Reader is open whenever this point is reached, but Writer may not be. Clearing the handles
    // turns later calls of HostBridgePump and HostBridgeStop into no-ops.
    if (!NT_SUCCESS(status)) {
        if (bridge->Writer != nullptr)
            ZwClose(bridge->Writer);
        ZwClose(bridge->Reader);
        bridge->Writer = bridge->Reader = bridge->ReaderThread = nullptr;
        return status;
    }
    if (!NT_SUCCESS(ObReferenceObjectByHandle(bridge->ReaderThread, THREAD_ALL_ACCESS, nullptr, KernelMode,
                                              &bridge->ReaderThreadObject, nullptr)))
        bridge->ReaderThreadObject = nullptr;
    return STATUS_SUCCESS;
}

// Must not overlap with itself or with HostBridgeStop, as it uses the shared OutBuffer and the
// Writer handle. Bytes are taken from the device before they are written, so a block whose write
// fails is dropped and not counted in BytesOut.
void HostBridgePump(HOST_BRIDGE *bridge) {
    if (bridge->Writer == nullptr)
        return;
    ULONG zlps = 0;
    ULONG taken;
    while ((taken = SimUsbTakeOut(bridge->Device, 0x00, bridge->OutBuffer, sizeof bridge->OutBuffer,
                                  &zlps)) != 0) {
        IO_STATUS_BLOCK io;
        LARGE_INTEGER offset;
        offset.QuadPart = 0;
        if (NT_SUCCESS(ZwWriteFile(bridge->Writer, nullptr, nullptr, nullptr, &io, bridge->OutBuffer, taken,
                                   &offset, nullptr)))
            bridge->BytesOut += (ULONG)io.Information;
    }
}

void HostBridgeStop(HOST_BRIDGE *bridge) {
    if (bridge->ReaderThread == nullptr)
        return;
    // The order matters: raise the flag, wait until the thread has left its loop, and only then
    // close the handle it reads from.
    InterlockedExchange(&bridge->Stop, 1);
    if (bridge->ReaderThreadObject != nullptr) {
        KeWaitForSingleObject(bridge->ReaderThreadObject, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(bridge->ReaderThreadObject);
    }
    ZwClose(bridge->ReaderThread);
    ZwClose(bridge->Reader);
    ZwClose(bridge->Writer);
    bridge->Reader = bridge->Writer = bridge->ReaderThread = nullptr;
    bridge->ReaderThreadObject = nullptr;
}
