// Registry value queries.
#pragma once

#include "kernel_api.h"

// Reads the full information record of a value, growing the buffer as the query asks. On success
// *Info is a pool block of the driver's tag that the caller frees, and *InfoLength the bytes the
// query filled; on failure *Info is none.
NTSTATUS VCOMREG_QueryValue(HANDLE Key, PUNICODE_STRING ValueName, PKEY_VALUE_FULL_INFORMATION *Info,
                            PULONG InfoLength);
