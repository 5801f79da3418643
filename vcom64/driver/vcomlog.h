// The trace log of brevicom: one text file of time-stamped lines, written only when the
// installation switched tracing on. Every module logs through VCOMLOG_Print.
#pragma once

#include "kernel_api.h"

#if defined(__GNUC__)
#define VCOM_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define VCOM_PRINTF_LIKE(fmt, args)
#endif

// Path of the trace file.
#define VCOMLOG_TRACE_FILE L"\\SystemRoot\\system32\\drivers\\kxdiagtrace.log"

// Reads the TraceFile value under the driver's registry key into TraceEnabled.
VOID VCOMLOG_ReadSetting(PUNICODE_STRING RegistryPath);

// Formats one message and appends it, after a time stamp, to the trace file. Does nothing
// above passive level, with tracing off, or when the text exceeds 1023 characters.
VOID VCOMLOG_Print(const char *Format, ...) VCOM_PRINTF_LIKE(1, 2);

// Opens the trace file for appending; none when tracing is off or the open fails.
HANDLE VCOMLOG_OpenFile();

// Bounded formatter: at most Size - 1 characters, always terminated. Returns 0,
// STATUS_INVALID_PARAMETER for a size of 0 or above 0x7FFFFFFF, or STATUS_BUFFER_OVERFLOW
// when the text had to be cut.
NTSTATUS VCOMLOG_Format(char *Buffer, SIZE_T Size, const char *Format, ...) VCOM_PRINTF_LIKE(3, 4);
NTSTATUS VCOMLOG_FormatV(char *Buffer, SIZE_T Size, const char *Format, va_list Args);
