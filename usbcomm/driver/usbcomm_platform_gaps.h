// What the cross compiler's kernel headers lack for the real-target build of this driver, written
// here with the platform's meaning. The stand-in kernel has all of it, so this is empty there.
#pragma once

#include "wdf_api.h"

#ifndef SERIAL_MSR_CTS
// Modem status bits (the serial port interface's values).
#define SERIAL_MSR_CTS 0x10
#define SERIAL_MSR_DSR 0x20
#define SERIAL_MSR_DCD 0x80
#endif

#if defined(FT_REAL_KERNEL) && defined(__MINGW32__)
#include <ntstrsafe.h>
// Formats into a counted string: at most MaximumLength bytes, no terminator needed; a result
// that does not fit reports STATUS_BUFFER_OVERFLOW and leaves the string empty.
static inline NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING Destination, PCWSTR Format, ...) {
    WCHAR text[512];
    size_t capacity = Destination->MaximumLength / sizeof(WCHAR);
    if (Destination->Buffer == NULL || capacity + 1 > RTL_NUMBER_OF(text)) {
        return STATUS_INVALID_PARAMETER;
    }
    va_list args;
    va_start(args, Format);
    // One character more than the string holds, for the terminator the formatter writes.
    NTSTATUS status = RtlStringCchVPrintfW(text, capacity + 1, Format, args);
    va_end(args);
    Destination->Length = 0;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    size_t chars = 0;
    while (text[chars] != L'\0') {
        ++chars;
    }
    RtlCopyMemory(Destination->Buffer, text, chars * sizeof(WCHAR));
    Destination->Length = (USHORT)(chars * sizeof(WCHAR));
    return STATUS_SUCCESS;
}
#endif
