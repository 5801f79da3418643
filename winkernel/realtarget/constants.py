#!/usr/bin/env python3
"""Writes a C++ program that prints, as static assertions, the values of the constants the
stand-in headers define and the layouts of the records drivers share with other components."""
import re
import sys
from pathlib import Path

inc = Path(sys.argv[1])
headers = sorted((inc / "winkernel").glob("nt*.h"))
prefixes = ("STATUS_", "IRP_MJ_", "IRP_MN_", "IOCTL_SERIAL_", "SERIAL_", "DO_", "METHOD_", "FILE_", "REG_",
            "KEY_", "RTL_REGISTRY_", "RTL_QUERY_", "OBJ_", "MDL_", "SL_", "PLUGPLAY_", "IO_TYPE_",
            "STOP_BIT", "NO_PARITY", "ODD_PARITY", "EVEN_PARITY", "MARK_PARITY", "SPACE_PARITY",
            "PASSIVE_LEVEL", "APC_LEVEL", "DISPATCH_LEVEL", "HIGH_LEVEL", "THREAD_WAIT_OBJECTS",
            "MAXIMUM_WAIT_OBJECTS", "IRP_", "GENERIC_", "SYNCHRONIZE", "DELETE", "READ_CONTROL",
            "STANDARD_RIGHTS_", "PNP_DEVICE_")
skip = {"STATUS_CONTINUE_COMPLETION", "FILE_DEVICE_USB", "SERIAL_LSRMST_ESCAPE"}
names = []
for header in headers:
    for line in header.read_text().splitlines():
        m = re.match(r"#define\s+([A-Z_0-9]+)\s+\S", line)
        if m and m.group(1).startswith(prefixes) and m.group(1) not in skip and "(" not in m.group(1):
            names.append(m.group(1))

enums = ["DevicePropertyDeviceDescription", "DevicePropertyHardwareID", "DevicePropertyClassName",
         "DevicePropertyClassGuid", "DevicePropertyDriverKeyName", "DevicePropertyFriendlyName",
         "DevicePropertyPhysicalDeviceObjectName", "DevicePropertyAddress", "DevicePropertyUINumber",
         "KeyValueBasicInformation", "KeyValueFullInformation", "KeyValuePartialInformation",
         "FileBasicInformation", "FileStandardInformation", "FilePositionInformation",
         "FileAllocationInformation", "FileEndOfFileInformation", "PowerSystemWorking", "PowerSystemSleeping3",
         "PowerSystemHibernate", "PowerSystemShutdown", "PowerDeviceD0", "PowerDeviceD3", "SystemPowerState",
         "DevicePowerState", "PowerActionShutdown", "BusRelations", "TargetDeviceRelation",
         "BusQueryDeviceID", "BusQueryHardwareIDs", "BusQueryInstanceID", "NotificationEvent",
         "SynchronizationEvent", "NotificationTimer", "SynchronizationTimer", "WaitAll", "WaitAny",
         "Executive", "KernelMode", "UserMode", "NonPagedPool", "PagedPool", "NonPagedPoolNx",
         "DelayedWorkQueue", "CriticalWorkQueue", "MmCached", "HighPagePriority", "NormalPagePriority",
         "IoReadAccess", "IoWriteAccess", "LowImportance", "HighImportance"]

records = {
    "UNICODE_STRING": ["Length", "MaximumLength", "Buffer"],
    "LIST_ENTRY": ["Flink", "Blink"],
    "LARGE_INTEGER": ["QuadPart"],
    "IO_STATUS_BLOCK": ["Information"],
    "GUID": ["Data4"],
    "KEY_VALUE_BASIC_INFORMATION": ["Type", "NameLength", "Name"],
    "KEY_VALUE_FULL_INFORMATION": ["Type", "DataOffset", "DataLength", "NameLength", "Name"],
    "KEY_VALUE_PARTIAL_INFORMATION": ["Type", "DataLength", "Data"],
    "SERIAL_BAUD_RATE": [],
    "SERIAL_LINE_CONTROL": ["Parity", "WordLength"],
    "SERIAL_TIMEOUTS": ["WriteTotalTimeoutConstant"],
    "SERIAL_QUEUE_SIZE": [],
    "SERIAL_CHARS": ["XoffChar"],
    "SERIAL_HANDFLOW": ["FlowReplace", "XonLimit", "XoffLimit"],
    "SERIAL_STATUS": ["AmountInInQueue", "EofReceived", "WaitForImmediate"],
    "SERIAL_COMMPROP": ["MaxBaud", "SettableData", "CurrentTxQueue", "ProvChar"],
    "SERIALPERF_STATS": ["ParityErrorCount"],
    "DEVICE_CAPABILITIES": ["Address", "UINumber", "DeviceState", "SystemWake", "DeviceWake", "D3Latency"],
    "TIME_FIELDS": ["Milliseconds", "Weekday"],
    "FILE_STANDARD_INFORMATION": ["EndOfFile", "NumberOfLinks", "DeletePending", "Directory"],
    "FILE_POSITION_INFORMATION": [],
    "FILE_BASIC_INFORMATION": ["FileAttributes"],
    "CONFIGURATION_INFORMATION": ["SerialCount", "Version", "MediumChangerCount"],
    "MDL": ["MappedSystemVa", "StartVa", "ByteCount", "ByteOffset"],
    "KEVENT": [],
    "KSPIN_LOCK": [],
    "DEVICE_RELATIONS": ["Objects"],
    "IO_STACK_LOCATION": ["Parameters", "DeviceObject", "FileObject", "CompletionRoutine", "Context",
                          "Parameters.DeviceIoControl.OutputBufferLength",
                          "Parameters.DeviceIoControl.InputBufferLength",
                          "Parameters.DeviceIoControl.IoControlCode",
                          "Parameters.DeviceIoControl.Type3InputBuffer", "Parameters.Others.Argument1",
                          "Parameters.Others.Argument4", "Parameters.Read.ByteOffset",
                          "Parameters.Power.State", "Parameters.Power.ShutdownType",
                          "Parameters.QueryFile.FileInformationClass"],
    "OBJECT_ATTRIBUTES": ["RootDirectory", "ObjectName", "Attributes"],
    "IRP": ["MdlAddress", "Flags", "AssociatedIrp", "IoStatus", "RequestorMode", "PendingReturned", "StackCount",
            "CurrentLocation", "Cancel", "CancelIrql", "UserIosb", "UserEvent", "CancelRoutine", "UserBuffer",
            "Tail.Overlay.DriverContext", "Tail.Overlay.Thread", "Tail.Overlay.ListEntry",
            "Tail.Overlay.CurrentStackLocation", "Tail.Overlay.OriginalFileObject"],
    "DEVICE_OBJECT": ["ReferenceCount", "DriverObject", "NextDevice", "AttachedDevice", "CurrentIrp", "Flags",
                      "Characteristics", "DeviceExtension", "DeviceType", "StackSize"],
    "DRIVER_OBJECT": ["DeviceObject", "Flags", "DriverExtension", "DriverName", "DriverInit", "DriverStartIo",
                      "DriverUnload", "MajorFunction"],
    "DRIVER_EXTENSION": ["DriverObject", "AddDevice", "ServiceKeyName"],
    "FILE_OBJECT": ["DeviceObject", "FsContext", "FsContext2", "FinalStatus", "Flags", "FileName"],
    "IO_REMOVE_LOCK_COMMON_BLOCK": ["IoCount", "RemoveEvent"],
    "KWAIT_BLOCK": [],
}

# Objects the system allocates; only their field offsets matter to drivers (the platform's
# versions carry more private fields at their end).
offsets_only = {"IRP", "DEVICE_OBJECT", "FILE_OBJECT"}

print('#include "kernel_api.h"')
print("#include <cstddef>\n#include <cstdio>\n")
print("int main() {")
print('    std::printf("#include \\"kernel_api.h\\"\\n#include <cstddef>\\n");')
for name in names:
    print(f'    std::printf("#ifdef {name}\\nstatic_assert((long long)({name}) == %lldLL, \\"{name}\\");\\n#endif\\n", (long long)({name}));')
for name in enums:
    print(f'    std::printf("static_assert((long long)({name}) == %lldLL, \\"{name}\\");\\n", (long long)({name}));')
for record, fields in records.items():
    if record not in offsets_only:
        print(f'    std::printf("static_assert(sizeof({record}) == %zu, \\"sizeof {record}\\");\\n", sizeof({record}));')
    for field in fields:
        print(f'    std::printf("static_assert(offsetof({record}, {field}) == %zu, \\"{record}.{field}\\");\\n", offsetof({record}, {field}));')
print("    return 0;\n}")
