// Port names, the \??\ link and the SERIALCOMM entry.
#include "kernel_api.h"

#include "vcomnam.h"
#include "vcom_driver.h"
#include "vcomreg.h"

namespace {

constexpr ULONG kClassNameBytes = 128;
constexpr ULONG kClassCompareBytes = 30;

} // namespace

BOOLEAN VCOMNAM_AllocateName(PUNICODE_STRING Name, USHORT Bytes) {
    Name->Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(NonPagedPool, Bytes, VCOM_POOL_TAG));
    Name->Length = 0;
    Name->MaximumLength = Name->Buffer != NULL ? Bytes : 0;
    if (Name->Buffer != NULL)
        RtlZeroMemory(Name->Buffer, Bytes);
    return Name->Buffer != NULL;
}

VOID VCOMNAM_FreeName(PUNICODE_STRING Name) {
    if (Name->Buffer != NULL)
        ExFreePoolWithTag(Name->Buffer, VCOM_POOL_TAG);
    Name->Buffer = NULL;
    Name->Length = 0;
    Name->MaximumLength = 0;
}

namespace {

// Appends Count characters read through Get, keeping a terminating zero after them.
template <typename Get> BOOLEAN AppendChars(PUNICODE_STRING Name, ULONG Count, Get get) {
    ULONG used = Name->Length / sizeof(WCHAR);
    ULONG room = Name->MaximumLength / sizeof(WCHAR);
    if (Name->Buffer == NULL || used + Count + 1 > room)
        return FALSE;
    for (ULONG i = 0; i < Count; ++i)
        Name->Buffer[used + i] = get(i);
    Name->Buffer[used + Count] = 0;
    Name->Length = static_cast<USHORT>((used + Count) * sizeof(WCHAR));
    return TRUE;
}

} // namespace

BOOLEAN VCOMNAM_AppendWide(PUNICODE_STRING Name, PCWSTR Text) {
    ULONG count = 0;
    while (Text[count] != 0)
        ++count;
    return AppendChars(Name, count, [Text](ULONG i) { return Text[i]; });
}

BOOLEAN VCOMNAM_AppendCounted(PUNICODE_STRING Name, PCUNICODE_STRING Text) {
    return AppendChars(Name, Text->Length / sizeof(WCHAR), [Text](ULONG i) { return Text->Buffer[i]; });
}

BOOLEAN VCOMNAM_AppendNarrow(PUNICODE_STRING Name, const CHAR *Text) {
    ULONG count = 0;
    while (Text[count] != '\0')
        ++count;
    return AppendChars(Name, count,
                       [Text](ULONG i) { return static_cast<WCHAR>(static_cast<UCHAR>(Text[i])); });
}

BOOLEAN VCOMNAM_AppendDecimal(PUNICODE_STRING Name, ULONG Value) {
    WCHAR digits[10];
    ULONG n = 0;
    do {
        digits[n++] = static_cast<WCHAR>(L'0' + Value % 10);
        Value /= 10;
    } while (Value != 0);
    return AppendChars(Name, n, [&digits, n](ULONG i) { return digits[n - 1 - i]; });
}

BOOLEAN VCOMNAM_ReadPortName(PDEVICE_OBJECT PhysicalDeviceObject, PUNICODE_STRING PortName) {
    PortName->Buffer = NULL;
    PortName->Length = 0;
    PortName->MaximumLength = 0;
    HANDLE key = NULL;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key)))
        return FALSE;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, L"PortName");
    PKEY_VALUE_FULL_INFORMATION info = NULL;
    ULONG infoLength = 0;
    BOOLEAN ok = FALSE;
    if (NT_SUCCESS(VCOMREG_QueryValue(key, &valueName, &info, &infoLength))) {
        // The record's own offsets are checked against what the query filled in.
        ULONG offset = info->DataOffset;
        ULONG length = info->DataLength;
        if (info->Type == REG_SZ && offset <= infoLength && length <= infoLength - offset) {
            const auto *chars =
                reinterpret_cast<const WCHAR *>(reinterpret_cast<const UCHAR *>(info) + offset);
            ULONG count = 0;
            // The name ends at its terminating zero, or with the data when it has none.
            while (count < length / sizeof(WCHAR) && chars[count] != 0)
                ++count;
            if (count != 0 && VCOMNAM_AllocateName(PortName, VCOM_PORT_NAME_BUFFER_BYTES)) {
                ok = AppendChars(PortName, count, [chars](ULONG i) { return chars[i]; });
                if (!ok)
                    VCOMNAM_FreeName(PortName);
            }
        }
        ExFreePoolWithTag(info, VCOM_POOL_TAG);
    }
    ZwClose(key);
    return ok;
}

VOID VCOMNAM_NarrowPortName(PCUNICODE_STRING PortName, CHAR (&Narrow)[VCOM_PORT_NAME_A_CHARS + 1]) {
    ULONG chars = PortName->Length / sizeof(WCHAR);
    ULONG n = 0;
    for (; n < chars && n < VCOM_PORT_NAME_A_CHARS; ++n)
        Narrow[n] = static_cast<CHAR>(PortName->Buffer[n] & 0xFF);
    Narrow[n] = '\0';
}

ULONG VCOMNAM_DeviceClass(PDEVICE_OBJECT PhysicalDeviceObject) {
    UCHAR name[kClassNameBytes];
    RtlZeroMemory(name, sizeof(name));
    ULONG returned = 0;
    if (!NT_SUCCESS(IoGetDeviceProperty(PhysicalDeviceObject, DevicePropertyClassName, sizeof(name), name,
                                        &returned)))
        return VCOM_DEVICE_TYPE_UNKNOWN;
    // The wide class name seen as bytes with its zero bytes turned into blanks: "Ports" and its
    // terminator read "P o r t s   ", and a longer name such as PortsEx differs within 12 bytes.
    for (ULONG i = 0; i < kClassCompareBytes; ++i) {
        if (name[i] == 0)
            name[i] = ' ';
    }
    name[kClassCompareBytes] = 0;
    static const UCHAR kPorts[] = "P o r t s   ";
    static const UCHAR kModem[] = "M o d e m   ";
    if (RtlCompareMemory(name, kPorts, 12) == 12)
        return VCOM_DEVICE_TYPE_SERIAL_PORT;
    if (RtlCompareMemory(name, kModem, 12) == 12)
        return VCOM_DEVICE_TYPE_MODEM;
    return VCOM_DEVICE_TYPE_UNKNOWN;
}

BOOLEAN VCOMNAM_CreateLink(PDEVICE_OBJECT DeviceObject) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    if (ext->SymbolicLinkName.Buffer == NULL || ext->DeviceName.Buffer == NULL ||
        ext->PortName.Buffer == NULL)
        return FALSE;
    NTSTATUS status = IoCreateUnprotectedSymbolicLink(&ext->SymbolicLinkName, &ext->DeviceName);
    if (NT_SUCCESS(status))
        ext->LinkCreated = 1;
    else if (status != STATUS_OBJECT_NAME_COLLISION)
        return FALSE;
    // The name buffers keep a terminating zero after their text.
    status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", ext->DeviceName.Buffer, REG_SZ,
                                   ext->PortName.Buffer, ext->PortName.Length + sizeof(WCHAR));
    return NT_SUCCESS(status);
}

VOID VCOMNAM_DeleteLink(PDEVICE_OBJECT DeviceObject) {
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(DeviceObject);
    // A link of the same name that another port made (two ports given one name) stays its own.
    if (ext->LinkCreated && ext->SymbolicLinkName.Buffer != NULL)
        IoDeleteSymbolicLink(&ext->SymbolicLinkName);
    ext->LinkCreated = 0;
    VCOMNAM_FreeName(&ext->SymbolicLinkName);
    if (ext->DeviceName.Buffer != NULL)
        RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", ext->DeviceName.Buffer);
    VCOMNAM_FreeName(&ext->DeviceName);
    VCOMNAM_FreeName(&ext->PortName);
    ext->NamesCreated = 0;
}
