// Trace log. The file is opened and closed around every message so that the trace survives a
// crash up to the last completed line and can be read while the driver runs. There is no lock:
// each message is two appending writes on its own handle, so lines of different threads may
// interleave between time stamp and text, but bytes never overwrite each other.
#include "kernel_api.h"

#include "vcomlog.h"
#include "vcom_driver.h"

namespace {

constexpr SIZE_T kMessageBuffer = 1024; // room for 1023 characters and the terminator
constexpr SIZE_T kStampBuffer = 30;
constexpr ULONG kSettingBuffer = 216;

// Appends Length bytes at the end of the file.
VOID AppendToFile(HANDLE File, const char *Text, ULONG Length) {
    IO_STATUS_BLOCK io;
    LARGE_INTEGER atEnd;
    atEnd.LowPart = FILE_WRITE_TO_END_OF_FILE;
    atEnd.HighPart = -1;
    ZwWriteFile(File, NULL, NULL, NULL, &io, const_cast<char *>(Text), Length, &atEnd, NULL);
}

ULONG TextLength(const char *Text) {
    ULONG n = 0;
    while (Text[n] != '\0')
        ++n;
    return n;
}

} // namespace

NTSTATUS VCOMLOG_FormatV(char *Buffer, SIZE_T Size, const char *Format, va_list Args) {
    if (Size == 0 || Size > 0x7FFFFFFF)
        return STATUS_INVALID_PARAMETER;
    // Asking for the whole buffer lets both formatter conventions (negative result on overflow,
    // or the full length) show whether the text fits into Size - 1 characters.
    int n = _vsnprintf(Buffer, Size, Format, Args);
    if (n < 0 || static_cast<SIZE_T>(n) >= Size) {
        Buffer[Size - 1] = '\0';
        return STATUS_BUFFER_OVERFLOW;
    }
    Buffer[n] = '\0';
    return STATUS_SUCCESS;
}

NTSTATUS VCOMLOG_Format(char *Buffer, SIZE_T Size, const char *Format, ...) {
    va_list args;
    va_start(args, Format);
    NTSTATUS status = VCOMLOG_FormatV(Buffer, Size, Format, args);
    va_end(args);
    return status;
}

VOID VCOMLOG_ReadSetting(PUNICODE_STRING RegistryPath) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, RegistryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    HANDLE key = NULL;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
        return;

    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, L"TraceFile");
    // ULONG storage keeps the value record aligned.
    ULONG storage[kSettingBuffer / sizeof(ULONG)];
    auto *info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(storage);
    ULONG resultLength = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, sizeof(storage), &resultLength);
    if (status == STATUS_SUCCESS && info->Type == REG_DWORD && info->DataLength == sizeof(ULONG)) {
        ULONG value;
        RtlCopyMemory(&value, info->Data, sizeof(value));
        VcomDriver.TraceEnabled = value != 0 ? 1 : 0;
    }
    ZwClose(key);
}

HANDLE VCOMLOG_OpenFile() {
    if (!VcomDriver.TraceEnabled)
        return NULL;
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, VCOMLOG_TRACE_FILE);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE file = NULL;
    IO_STATUS_BLOCK io;
    NTSTATUS status = ZwCreateFile(&file, FILE_WRITE_DATA | FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &io,
                                   NULL, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN_IF,
                                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH, NULL, 0);
    if (!NT_SUCCESS(status))
        return NULL;
    return file;
}

VOID VCOMLOG_Print(const char *Format, ...) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return;
    if (!VcomDriver.TraceEnabled)
        return;

    char message[kMessageBuffer];
    va_list args;
    va_start(args, Format);
    NTSTATUS formatted = VCOMLOG_FormatV(message, sizeof(message), Format, args);
    va_end(args);
    if (formatted != STATUS_SUCCESS)
        return; // an over-long or malformed message is dropped whole

    HANDLE file = VCOMLOG_OpenFile();
    if (file == NULL)
        return;

    LARGE_INTEGER systemTime;
    LARGE_INTEGER localTime;
    TIME_FIELDS fields;
    KeQuerySystemTime(&systemTime);
    ExSystemTimeToLocalTime(&systemTime, &localTime);
    RtlTimeToTimeFields(&localTime, &fields);
    char stamp[kStampBuffer];
    VCOMLOG_Format(stamp, sizeof(stamp), "[%04d-%02d-%02d %02d:%02d:%02d] ", fields.Year, fields.Month,
                   fields.Day, fields.Hour, fields.Minute, fields.Second);

    AppendToFile(file, stamp, TextLength(stamp));
    AppendToFile(file, message, TextLength(message));
    ZwClose(file);
}
