// Memory descriptor lists. Host memory is always addressable, so "mapping" only records that the
// driver asked for a system address; the checks are that only locked or non-paged ranges are
// mapped and that MDLs are freed once.
#include "internal.h"

#include <cstdlib>

namespace wk::internal {
namespace {

std::mutex &mdl_lock() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::set<PMDL> &mdls() {
    static std::set<PMDL> *table = new std::set<PMDL>();
    return *table;
}

} // namespace
} // namespace wk::internal

using namespace wk::internal;

extern "C" {

SIZE_T NTAPI MmSizeOfMdl(PVOID Base, SIZE_T Length) {
    return sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length);
}

PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                         PIRP Irp) {
    (void)ChargeQuota;
    check_irql_at_most(DISPATCH_LEVEL, "IoAllocateMdl");
    auto *mdl = static_cast<PMDL>(std::calloc(1, MmSizeOfMdl(VirtualAddress, Length)));
    if (mdl == nullptr) {
        return nullptr;
    }
    MmInitializeMdl(mdl, VirtualAddress, Length);
    {
        std::lock_guard<std::mutex> lock(mdl_lock());
        mdls().insert(mdl);
    }
    if (Irp != nullptr) {
        if (SecondaryBuffer) {
            PMDL *link = &Irp->MdlAddress;
            while (*link != nullptr) {
                link = &(*link)->Next;
            }
            *link = mdl;
        } else {
            Irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

VOID NTAPI IoFreeMdl(PMDL Mdl) {
    {
        std::lock_guard<std::mutex> lock(mdl_lock());
        if (mdls().erase(Mdl) == 0) {
            violation("mdl-free-unknown", nullptr, "IoFreeMdl",
                      "IoFreeMdl of %p, which is not an allocated MDL", static_cast<void *>(Mdl));
            return;
        }
    }
    std::free(Mdl);
}

VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                               LOCK_OPERATION Operation) {
    (void)AccessMode;
    check_irql_at_most(DISPATCH_LEVEL, "MmProbeAndLockPages");
    if (MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) {
        violation("mdl-locked-twice", nullptr, "MmProbeAndLockPages", "MDL %p locked twice",
                  static_cast<void *>(MemoryDescriptorList));
    }
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
    if (Operation != IoReadAccess) {
        MemoryDescriptorList->MdlFlags |= MDL_WRITE_OPERATION;
    }
}

VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList) {
    if (!(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED)) {
        violation("mdl-unlock-not-locked", nullptr, "MmUnlockPages",
                  "MmUnlockPages on MDL %p, which is not locked", static_cast<void *>(MemoryDescriptorList));
    }
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                         ULONG BugCheckOnFailure, ULONG Priority) {
    (void)CacheType;
    (void)RequestedAddress;
    (void)BugCheckOnFailure;
    (void)Priority;
    check_irql_at_most(AccessMode == KernelMode ? DISPATCH_LEVEL : APC_LEVEL, "MmMapLockedPagesSpecifyCache");
    PMDL mdl = MemoryDescriptorList;
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL))) {
        violation("mdl-map-not-locked", nullptr, "MmMapLockedPagesSpecifyCache",
                  "MDL %p mapped although its pages are neither locked nor non-paged",
                  static_cast<void *>(mdl));
    }
    PVOID address = MmGetMdlVirtualAddress(mdl);
    if (AccessMode == KernelMode) {
        mdl->MappedSystemVa = address;
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return address;
}

PVOID NTAPI MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode) {
    return MmMapLockedPagesSpecifyCache(MemoryDescriptorList, AccessMode, MmCached, nullptr, TRUE,
                                        NormalPagePriority);
}

VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    (void)BaseAddress;
    MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
}

VOID NTAPI IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length) {
    auto *start = static_cast<PCHAR>(MmGetMdlVirtualAddress(SourceMdl));
    auto *address = static_cast<PCHAR>(VirtualAddress);
    if (address < start || address + Length > start + SourceMdl->ByteCount) {
        violation("mdl-partial-out-of-range", nullptr, "IoBuildPartialMdl",
                  "IoBuildPartialMdl range outside the source MDL %p", static_cast<void *>(SourceMdl));
    }
    if (Length == 0) {
        Length = SourceMdl->ByteCount - static_cast<ULONG>(address - start);
    }
    TargetMdl->StartVa = PAGE_ALIGN(address);
    TargetMdl->ByteOffset = BYTE_OFFSET(address);
    TargetMdl->ByteCount = Length;
    TargetMdl->Process = SourceMdl->Process;
    TargetMdl->MdlFlags =
        static_cast<CSHORT>(MDL_PARTIAL | (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL));
    TargetMdl->MappedSystemVa =
        (SourceMdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
            ? static_cast<PVOID>(address)
            : nullptr;
    if (TargetMdl->MappedSystemVa != nullptr) {
        TargetMdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
}

} // extern "C"
