#include "kernel_api.h"

#include "vcomreg.h"
#include "vcom_driver.h"

namespace {

constexpr ULONG kFirstQueryBytes = 24;
// A value that keeps changing its size between two queries is given up on after this many.
constexpr int kMaxQueries = 8;

} // namespace

NTSTATUS VCOMREG_QueryValue(HANDLE Key, PUNICODE_STRING ValueName, PKEY_VALUE_FULL_INFORMATION *Info,
                            PULONG InfoLength) {
    *Info = NULL;
    *InfoLength = 0;
    ULONG size = kFirstQueryBytes;
    for (int attempt = 0; attempt < kMaxQueries; ++attempt) {
        auto *buffer = static_cast<PKEY_VALUE_FULL_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPool, size, VCOM_POOL_TAG));
        if (buffer == NULL)
            return STATUS_NO_MEMORY;
        ULONG needed = 0;
        NTSTATUS status = ZwQueryValueKey(Key, ValueName, KeyValueFullInformation, buffer, size, &needed);
        if (NT_SUCCESS(status)) {
            *Info = buffer;
            *InfoLength = needed < size ? needed : size;
            return status;
        }
        ExFreePoolWithTag(buffer, VCOM_POOL_TAG);
        // A buffer too small even for the fixed part is answered the same way as one too small
        // for the name and data: both report the length needed.
        if ((status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) || needed <= size)
            return status;
        size = needed;
    }
    return STATUS_UNSUCCESSFUL;
}
