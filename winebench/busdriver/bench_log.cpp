// Each line opens the file, appends and closes it again, so that the file is complete up to the
// last line whatever becomes of the bench afterwards.
#include "bench_log.h"

namespace {

// The bus driver's file, which the bench test reads through the prefix's drive C.
const WCHAR kBusLogPath[] = L"\\??\\C:\\windows\\benchusb.log";

// Builds one line on the stack. Length is the size that Append is given, as no terminator is ever
// written. Each method stops at 199 characters, so a line that is too long is cut, its closing
// newline included.
struct LineBuffer {
    char Text[200];
    ULONG Length = 0;

    void Add(const char *s) {
        while (*s != 0 && Length < sizeof Text - 1)
            Text[Length++] = *s++;
    }
    // Gives a fixed number of digits, highest first and with leading zeros; bits above them are
    // dropped. Hex(0x201, 4) shifts by 12, 8, 4 and 0 and adds 0201.
    void Hex(ULONG value, int digits) {
        static const char kDigits[] = "0123456789abcdef";
        for (int i = digits - 1; i >= 0 && Length < sizeof Text - 1; i--)
            Text[Length++] = kDigits[(value >> (4 * i)) & 0xF];
    }
    // Division yields the lowest digit first, so the digits are collected and then copied
    // backwards: 120 is gathered as 0, 2, 1. The largest 64-bit value has 20 digits, which fits
    // the array of 24.
    void Decimal(ULONGLONG value) {
        char digits[24];
        int n = 0;
        // The test comes last so that zero still gives one digit.
        do {
            digits[n++] = (char)('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0 && Length < sizeof Text - 1)
            Text[Length++] = digits[--n];
    }
};

// A call raises exactly one of the two counters, and a failure is not passed on to the caller.
// Lines counts successful appends, so a line put together from several BenchLogText calls counts
// several times.
void Append(BENCH_LOG *log, const char *text, ULONG length) {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, log->Path != nullptr ? log->Path : kBusLogPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    IO_STATUS_BLOCK io;
    HANDLE file = nullptr;
    NTSTATUS status = ZwCreateFile(&file, FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &io, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN_IF,
                                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        log->FailedWrites++;
        return;
    }
    // HighPart -1 with FILE_WRITE_TO_END_OF_FILE is the special offset for the current end of the
    // file, so what is already there is kept.
    LARGE_INTEGER atEnd;
    atEnd.HighPart = -1;
    atEnd.LowPart = FILE_WRITE_TO_END_OF_FILE;
    status = ZwWriteFile(file, nullptr, nullptr, nullptr, &io, (PVOID)text, length, &atEnd, nullptr);
    ZwClose(file);
    if (NT_SUCCESS(status))
        log->Lines++;
    else
        log->FailedWrites++;
}

} // namespace

void BenchLogText(BENCH_LOG *log, const char *text) {
    ULONG length = 0;
    while (text[length] != 0)
        length++;
    Append(log, text, length);
}

void BenchLogStatus(BENCH_LOG *log, const char *text, NTSTATUS status) {
    LineBuffer line;
    line.Add(text);
    line.Add(": status ");
    line.Hex((ULONG)status, 8);
    line.Add("\n");
    Append(log, line.Text, line.Length);
}

void BenchLogControl(BENCH_LOG *log, const SIMUSB_CONTROL_RECORD *record) {
    LineBuffer line;
    line.Add("control type=");
    line.Hex(record->RequestType, 2);
    line.Add(" request=");
    line.Hex(record->Request, 2);
    line.Add(" value=");
    line.Hex(record->Value, 4);
    line.Add(" index=");
    line.Hex(record->Index, 4);
    line.Add(" length=");
    line.Hex(record->Length, 4);
    line.Add(" result=");
    line.Hex((ULONG)record->Result, 8);
    line.Add("\n");
    Append(log, line.Text, line.Length);
}

void BenchLogEndpoint(BENCH_LOG *log, UCHAR address, const SIMUSB_ENDPOINT_STATS *stats) {
    LineBuffer line;
    line.Add("endpoint ");
    line.Hex(address, 2);
    line.Add(" bytes=");
    line.Decimal(stats->Bytes);
    line.Add(" transfers=");
    line.Decimal(stats->Transfers);
    line.Add(" zlp=");
    line.Decimal(stats->ZeroLengthPackets);
    line.Add(" failed=");
    line.Decimal(stats->Failed);
    line.Add(" cancelled=");
    line.Decimal(stats->Cancelled);
    line.Add(" resets=");
    line.Decimal(stats->Resets);
    line.Add("\n");
    Append(log, line.Text, line.Length);
}
