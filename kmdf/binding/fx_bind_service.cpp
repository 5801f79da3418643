// How the framework fills a client's table at the bind (fx_binary_facts.h, REGISTER).
#include "fx_bind_service.h"

extern "C" BOOLEAN FxIsCopiedTableSize(ULONG FuncCount) {
    switch (FuncCount) {
    case FX_TABLE_ENTRIES_V1_0:
    case FX_TABLE_ENTRIES_V1_1:
    case FX_TABLE_ENTRIES_V1_5:
    case FX_TABLE_ENTRIES_V1_9:
    case FX_TABLE_ENTRIES_V1_11:
    case FX_TABLE_ENTRIES_V1_13:
        return TRUE;
    default:
        return FALSE;
    }
}

extern "C" NTSTATUS FxServeClientTable(PWDF_BIND_INFO BindInfo, const WDFFUNC *Library,
                                       ULONG LibraryEntries) {
    if (BindInfo == NULL || BindInfo->FuncTable == NULL || BindInfo->FuncCount > LibraryEntries) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG count = BindInfo->FuncCount;
    if (count > FX_TABLE_ENTRIES_V1_13) {
        *(const WDFFUNC **)(PVOID)BindInfo->FuncTable = Library;
        return STATUS_SUCCESS;
    }
    if (!FxIsCopiedTableSize(count)) {
        DbgPrint("framework: a client table of %lu entries is of no released size\n", (unsigned long)count);
        return STATUS_INVALID_PARAMETER;
    }
    // An image that handed over one pointer for its table would have its data, this record among
    // it, overwritten by the copy; the platform copies anyway and the image crashes at its first
    // call. Said here instead.
    const ULONG_PTR tableStart = (ULONG_PTR)BindInfo->FuncTable;
    const ULONG_PTR tableEnd = tableStart + (ULONG_PTR)count * sizeof(WDFFUNC);
    const ULONG_PTR recordStart = (ULONG_PTR)BindInfo;
    const ULONG_PTR recordEnd = recordStart + sizeof(WDF_BIND_INFO);
    if (recordStart < tableEnd && tableStart < recordEnd) {
        DbgPrint("framework: the bind record lies inside the %lu-entry table it asks to be filled\n",
                 (unsigned long)count);
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(BindInfo->FuncTable, Library, (SIZE_T)count * sizeof(WDFFUNC));
    return STATUS_SUCCESS;
}
