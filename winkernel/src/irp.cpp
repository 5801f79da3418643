// I/O request packets: allocation, sending down a device stack, completion back up through the
// completion routines, cancellation, and the checks of the rules around them.
#include "internal.h"

#include <cstdlib>
#include <unordered_map>

namespace wk::internal {
namespace {

std::mutex &irp_lock() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::unordered_map<PIRP, IrpShadow> &irp_table() {
    static std::unordered_map<PIRP, IrpShadow> *table = new std::unordered_map<PIRP, IrpShadow>();
    return *table;
}
uint64_t next_irp_id = 1;

// The cancel spin lock: one for the whole system, as on the platform.
KSPIN_LOCK cancel_spin_lock = 0;

// What a finished IRP was, so that a late second completion can still be reported well.
std::map<PIRP, std::string> &finished_irps() {
    static std::map<PIRP, std::string> *table = new std::map<PIRP, std::string>();
    return *table;
}
void remember_finished(PIRP irp, const std::string &text) {
    std::lock_guard<std::mutex> lock(irp_lock());
    if (finished_irps().size() > 4096) {
        finished_irps().clear();
    }
    finished_irps()[irp] = text;
}
std::string finished_text(PIRP irp) {
    std::lock_guard<std::mutex> lock(irp_lock());
    auto it = finished_irps().find(irp);
    return it == finished_irps().end() ? std::string() : it->second;
}

PIO_STACK_LOCATION stack_base(PIRP irp) {
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
}

void initialize(PIRP irp, CCHAR stack_size) {
    std::memset(irp, 0, sizeof(IRP) + stack_size * sizeof(IO_STACK_LOCATION));
    irp->Type = IO_TYPE_IRP;
    irp->Size = IoSizeOfIrp(stack_size);
    irp->StackCount = stack_size;
    irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
    irp->Tail.Overlay.CurrentStackLocation = stack_base(irp) + stack_size;
    InitializeListHead(&irp->ThreadListEntry);
    irp->ApcEnvironment = 0;
}

bool bump(PIRP irp, IrpState expected_not, IrpState next, IrpState *before, uint64_t *generation) {
    std::lock_guard<std::mutex> lock(irp_lock());
    auto it = irp_table().find(irp);
    if (it == irp_table().end()) {
        return false;
    }
    *before = it->second.state;
    if (it->second.state != expected_not) {
        it->second.state = next;
    }
    it->second.generation++;
    if (generation != nullptr) {
        *generation = it->second.generation;
    }
    return true;
}

void set_state(PIRP irp, IrpState state) {
    std::lock_guard<std::mutex> lock(irp_lock());
    auto it = irp_table().find(irp);
    if (it != irp_table().end()) {
        it->second.state = state;
    }
}

bool generation_of(PIRP irp, uint64_t *generation) {
    std::lock_guard<std::mutex> lock(irp_lock());
    auto it = irp_table().find(irp);
    if (it == irp_table().end()) {
        return false;
    }
    *generation = it->second.generation;
    return true;
}

// The IRP reached the top of its stack.
void finish(PIRP irp) {
    IrpOrigin origin;
    std::function<void(PIRP)> finisher;
    PVOID output_buffer = nullptr;
    ULONG output_length = 0;
    bool copy_output = false;
    {
        std::lock_guard<std::mutex> lock(irp_lock());
        auto it = irp_table().find(irp);
        if (it == irp_table().end()) {
            return;
        }
        origin = it->second.origin;
        finisher = it->second.finish;
        output_buffer = it->second.output_buffer;
        output_length = it->second.output_length;
        copy_output = it->second.copy_output;
        it->second.state = IrpState::Owned;
    }
    switch (origin) {
    case IrpOrigin::Allocated:
        violation("irp-completed-past-top", irp, "IoCompleteRequest",
                  "%s, allocated with IoAllocateIrp, completed past its top: the completion routine of its "
                  "owner must return STATUS_MORE_PROCESSING_REQUIRED and free or reuse it",
                  describe_irp(irp).c_str());
        return;
    case IrpOrigin::Threaded: {
        if (copy_output && output_buffer != nullptr && irp->AssociatedIrp.SystemBuffer != nullptr &&
            NT_SUCCESS(irp->IoStatus.Status)) {
            ULONG_PTR n = irp->IoStatus.Information;
            if (n > output_length) {
                violation("irp-information-too-large", irp, "IoCompleteRequest",
                          "%s completed with Information %llu for an output buffer of %lu bytes",
                          describe_irp(irp).c_str(), static_cast<unsigned long long>(n),
                          static_cast<unsigned long>(output_length));
                n = output_length;
            }
            std::memcpy(output_buffer, irp->AssociatedIrp.SystemBuffer, n);
        }
        if (irp->UserIosb != nullptr) {
            *irp->UserIosb = irp->IoStatus;
        }
        release_threaded_resources(irp);
        PKEVENT event = irp->UserEvent;
        irp_destroy(irp);
        if (event != nullptr) {
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        }
        return;
    }
    case IrpOrigin::Manager:
        if (finisher) {
            finisher(irp);
        }
        return;
    }
}

} // namespace

void release_threaded_resources(PIRP irp);

const char *major_name(UCHAR major) {
    static const char *names[] = {"IRP_MJ_CREATE",
                                  "IRP_MJ_CREATE_NAMED_PIPE",
                                  "IRP_MJ_CLOSE",
                                  "IRP_MJ_READ",
                                  "IRP_MJ_WRITE",
                                  "IRP_MJ_QUERY_INFORMATION",
                                  "IRP_MJ_SET_INFORMATION",
                                  "IRP_MJ_QUERY_EA",
                                  "IRP_MJ_SET_EA",
                                  "IRP_MJ_FLUSH_BUFFERS",
                                  "IRP_MJ_QUERY_VOLUME_INFORMATION",
                                  "IRP_MJ_SET_VOLUME_INFORMATION",
                                  "IRP_MJ_DIRECTORY_CONTROL",
                                  "IRP_MJ_FILE_SYSTEM_CONTROL",
                                  "IRP_MJ_DEVICE_CONTROL",
                                  "IRP_MJ_INTERNAL_DEVICE_CONTROL",
                                  "IRP_MJ_SHUTDOWN",
                                  "IRP_MJ_LOCK_CONTROL",
                                  "IRP_MJ_CLEANUP",
                                  "IRP_MJ_CREATE_MAILSLOT",
                                  "IRP_MJ_QUERY_SECURITY",
                                  "IRP_MJ_SET_SECURITY",
                                  "IRP_MJ_POWER",
                                  "IRP_MJ_SYSTEM_CONTROL",
                                  "IRP_MJ_DEVICE_CHANGE",
                                  "IRP_MJ_QUERY_QUOTA",
                                  "IRP_MJ_SET_QUOTA",
                                  "IRP_MJ_PNP"};
    return major <= IRP_MJ_MAXIMUM_FUNCTION ? names[major] : "IRP_MJ_?";
}

const char *pnp_minor_name(UCHAR minor) {
    static const char *names[] = {"IRP_MN_START_DEVICE",
                                  "IRP_MN_QUERY_REMOVE_DEVICE",
                                  "IRP_MN_REMOVE_DEVICE",
                                  "IRP_MN_CANCEL_REMOVE_DEVICE",
                                  "IRP_MN_STOP_DEVICE",
                                  "IRP_MN_QUERY_STOP_DEVICE",
                                  "IRP_MN_CANCEL_STOP_DEVICE",
                                  "IRP_MN_QUERY_DEVICE_RELATIONS",
                                  "IRP_MN_QUERY_INTERFACE",
                                  "IRP_MN_QUERY_CAPABILITIES",
                                  "IRP_MN_QUERY_RESOURCES",
                                  "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
                                  "IRP_MN_QUERY_DEVICE_TEXT",
                                  "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
                                  "IRP_MN_0x0E",
                                  "IRP_MN_READ_CONFIG",
                                  "IRP_MN_WRITE_CONFIG",
                                  "IRP_MN_EJECT",
                                  "IRP_MN_SET_LOCK",
                                  "IRP_MN_QUERY_ID",
                                  "IRP_MN_QUERY_PNP_DEVICE_STATE",
                                  "IRP_MN_QUERY_BUS_INFORMATION",
                                  "IRP_MN_DEVICE_USAGE_NOTIFICATION",
                                  "IRP_MN_SURPRISE_REMOVAL",
                                  "IRP_MN_QUERY_LEGACY_BUS_INFORMATION",
                                  "IRP_MN_DEVICE_ENUMERATED"};
    return minor < sizeof(names) / sizeof(names[0]) ? names[minor] : "IRP_MN_?";
}

std::string describe_irp(PIRP irp) {
    std::string origin;
    bool live = false;
    {
        std::lock_guard<std::mutex> lock(irp_lock());
        auto it = irp_table().find(irp);
        if (it != irp_table().end()) {
            live = true;
            origin = it->second.origin_text;
        }
    }
    if (!live) {
        std::string before = finished_text(irp);
        return before.empty()
                   ? strprintf("IRP %p", static_cast<void *>(irp))
                   : strprintf("IRP %p (finished earlier: %s)", static_cast<void *>(irp), before.c_str());
    }
    std::string text = strprintf("IRP %p from %s", static_cast<void *>(irp), origin.c_str());
    if (irp->CurrentLocation >= 1 && irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
        text += strprintf(" [%s", major_name(stack->MajorFunction));
        if (stack->MajorFunction == IRP_MJ_PNP) {
            text += std::string(" ") + pnp_minor_name(stack->MinorFunction);
        } else if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ||
                   stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
            text += strprintf(" code 0x%08lX",
                              static_cast<unsigned long>(stack->Parameters.DeviceIoControl.IoControlCode));
        }
        text += " at " + describe_device(stack->DeviceObject) + "]";
    }
    return text;
}

PIRP irp_create(CCHAR stack_size, IrpOrigin origin, const char *origin_text) {
    if (stack_size < 1) {
        stack_size = 1;
    }
    size_t bytes = sizeof(IRP) + stack_size * sizeof(IO_STACK_LOCATION);
    auto *irp = static_cast<PIRP>(std::malloc(bytes));
    if (irp == nullptr) {
        return nullptr;
    }
    initialize(irp, stack_size);
    power_forget(irp);
    IrpShadow shadow;
    shadow.origin = origin;
    shadow.owner = context().driver;
    shadow.origin_text = origin_text;
    std::lock_guard<std::mutex> lock(irp_lock());
    shadow.id = next_irp_id++;
    irp_table()[irp] = std::move(shadow);
    finished_irps().erase(irp);
    return irp;
}

void irp_destroy(PIRP irp) {
    std::string text = describe_irp(irp);
    {
        std::lock_guard<std::mutex> lock(irp_lock());
        irp_table().erase(irp);
    }
    remember_finished(irp, text);
    std::free(irp);
}

bool irp_with_shadow(PIRP irp, const std::function<void(IrpShadow &)> &fn) {
    std::lock_guard<std::mutex> lock(irp_lock());
    auto it = irp_table().find(irp);
    if (it == irp_table().end()) {
        return false;
    }
    fn(it->second);
    return true;
}

std::vector<PIRP> irps_involving(PDRIVER_OBJECT driver) {
    std::lock_guard<std::mutex> lock(irp_lock());
    std::vector<PIRP> found;
    for (auto &item : irp_table()) {
        PIRP irp = item.first;
        if (driver == nullptr) {
            found.push_back(irp);
            continue;
        }
        bool involved = item.second.origin == IrpOrigin::Allocated && item.second.owner == driver;
        for (PDEVICE_OBJECT device : item.second.sent_to) {
            if (device != nullptr && device->DriverObject == driver) {
                involved = true;
            }
        }
        if (involved) {
            found.push_back(irp);
        }
    }
    return found;
}

size_t live_irp_count() {
    std::lock_guard<std::mutex> lock(irp_lock());
    return irp_table().size();
}

} // namespace wk::internal

using namespace wk::internal;

extern "C" {

PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    (void)ChargeQuota;
    check_irql_at_most(DISPATCH_LEVEL, "IoAllocateIrp");
    if (StackSize < 1) {
        violation("irp-stack-size", nullptr, "IoAllocateIrp", "IoAllocateIrp with a stack size of %d",
                  static_cast<int>(StackSize));
        return nullptr;
    }
    return irp_create(StackSize, IrpOrigin::Allocated,
                      strprintf("IoAllocateIrp by %s", driver_label(context().driver).c_str()).c_str());
}

VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    (void)PacketSize;
    violation(
        "irp-caller-allocated", Irp, "IoInitializeIrp",
        "IoInitializeIrp on caller-allocated memory is not supported by the stand-in; use IoAllocateIrp");
    initialize(Irp, StackSize);
}

VOID NTAPI IoFreeIrp(PIRP Irp) {
    check_irql_at_most(DISPATCH_LEVEL, "IoFreeIrp");
    IrpOrigin origin = IrpOrigin::Allocated;
    IrpState state = IrpState::Owned;
    if (!irp_with_shadow(Irp, [&](IrpShadow &shadow) {
            origin = shadow.origin;
            state = shadow.state;
        })) {
        violation("irp-free-not-live", Irp, "IoFreeIrp",
                  "IoFreeIrp of %s, which is not a live IRP (freed twice?)", describe_irp(Irp).c_str());
        return;
    }
    if (state != IrpState::Owned) {
        violation("irp-free-in-flight", Irp, "IoFreeIrp", "IoFreeIrp of %s while it is still %s",
                  describe_irp(Irp).c_str(),
                  state == IrpState::InFlight ? "in a lower driver" : "being completed");
        return;
    }
    if (origin == IrpOrigin::Manager) {
        violation("irp-free-not-owner", Irp, "IoFreeIrp",
                  "IoFreeIrp of %s, which belongs to the I/O manager; complete it instead",
                  describe_irp(Irp).c_str());
        return;
    }
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        violation("irp-free-with-cancel-routine", Irp, "IoFreeIrp",
                  "IoFreeIrp of %s with its cancel routine still set", describe_irp(Irp).c_str());
    }
    if (origin == IrpOrigin::Threaded) {
        release_threaded_resources(Irp);
    }
    irp_destroy(Irp);
}

VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    IrpState state = IrpState::Owned;
    if (!irp_with_shadow(Irp, [&](IrpShadow &shadow) { state = shadow.state; })) {
        violation("irp-reuse-not-live", Irp, "IoReuseIrp", "IoReuseIrp of %s, which is not a live IRP",
                  describe_irp(Irp).c_str());
        return;
    }
    if (state != IrpState::Owned) {
        violation("irp-reuse-in-flight", Irp, "IoReuseIrp", "IoReuseIrp of %s while it is still %s",
                  describe_irp(Irp).c_str(),
                  state == IrpState::InFlight ? "in a lower driver" : "being completed");
        return;
    }
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        violation("irp-reuse-with-cancel-routine", Irp, "IoReuseIrp",
                  "IoReuseIrp of %s with its cancel routine set", describe_irp(Irp).c_str());
    }
    UCHAR flags = Irp->AllocationFlags;
    CCHAR stack_size = Irp->StackCount;
    initialize(Irp, stack_size);
    irp_with_shadow(Irp, [](IrpShadow &shadow) {
        shadow.pending_returned = 0;
        shadow.sent_to.clear();
    });
    Irp->AllocationFlags = flags;
    Irp->IoStatus.Status = Iostatus;
}

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    ThreadContext &c = context();
    bool via_po_call = power_take_call_flag();
    IrpState before;
    uint64_t generation;
    if (!bump(Irp, IrpState::Completing, IrpState::InFlight, &before, &generation)) {
        fatal("irp-not-live", Irp, "IoCallDriver",
              "IoCallDriver with %s, which is not a live IRP (completed or freed)",
              describe_irp(Irp).c_str());
    }
    if (before == IrpState::Completing) {
        violation("irp-sent-while-completing", Irp, "IoCallDriver",
                  "IoCallDriver with %s while it is being completed", describe_irp(Irp).c_str());
    }
    if (c.irql > DISPATCH_LEVEL) {
        violation("call-driver-irql", Irp, "IoCallDriver", "IoCallDriver at %s", irql_name(c.irql));
    }
    if (!c.held_locks.empty()) {
        violation("call-driver-holding-spinlock", Irp, "IoCallDriver",
                  "IoCallDriver to %s while holding %zu spin lock(s)", describe_device(DeviceObject).c_str(),
                  c.held_locks.size());
    }
    if (Irp->CurrentLocation <= 1) {
        fatal("irp-no-more-stack-locations", Irp, "IoCallDriver",
              "%s has no stack location left for %s (stack size %d)", describe_irp(Irp).c_str(),
              describe_device(DeviceObject).c_str(), static_cast<int>(Irp->StackCount));
    }
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    {
        CHAR sent_to = Irp->CurrentLocation;
        irp_with_shadow(Irp, [&](IrpShadow &shadow) {
            if (sent_to >= 1 && sent_to <= 64) {
                shadow.pending_returned &= ~(1ULL << (sent_to - 1));
            }
            if (sent_to >= 1) {
                if (shadow.sent_to.size() < static_cast<size_t>(sent_to)) {
                    shadow.sent_to.resize(sent_to);
                }
                shadow.sent_to[sent_to - 1] = DeviceObject;
            }
        });
    }
    if (stack->MajorFunction == IRP_MJ_POWER) {
        power_on_dispatch(DeviceObject, Irp, stack, via_po_call);
    }
    if (stack->MajorFunction == IRP_MJ_PNP && c.irql != PASSIVE_LEVEL) {
        violation("pnp-irp-irql", Irp, "IoCallDriver",
                  "Plug and Play request sent at %s; it must be sent at "
                  "PASSIVE_LEVEL",
                  irql_name(c.irql));
    }
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    if (dispatch == nullptr) {
        fatal("no-dispatch-routine", Irp, "IoCallDriver", "%s has no dispatch routine for %s",
              driver_label(DeviceObject->DriverObject).c_str(), major_name(stack->MajorFunction));
    }
    KIRQL irql_before = c.irql;
    size_t locks_before = c.held_locks.size();
    CHAR location = Irp->CurrentLocation;
    NTSTATUS status;
    // A location that arrives marked (a caller that marked its own location pending and then
    // skipped it) says nothing about what this dispatch routine did.
    bool arrived_marked = (stack->Control & SL_PENDING_RETURNED) != 0;
    c.dispatching.push_back({Irp, location, false});
    {
        DriverScope scope(DeviceObject->DriverObject);
        status = dispatch(DeviceObject, Irp);
    }
    bool completed_marked = c.dispatching.back().completed_marked;
    c.dispatching.pop_back();
    if (status != STATUS_PENDING && !arrived_marked) {
        // Marked pending here, so the caller was promised STATUS_PENDING: it waits for a completion
        // that may already have happened, or frees what the completion still uses.
        bool marked = completed_marked;
        if (!marked) {
            irp_with_shadow(Irp, [&](IrpShadow &shadow) {
                if (shadow.generation == generation && Irp->CurrentLocation == location &&
                    (IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED)) {
                    marked = true;
                }
            });
        }
        if (marked) {
            violation("pending-marked-not-returned", Irp, "IoCallDriver",
                      "the dispatch routine of %s marked the request pending and returned %s instead of "
                      "STATUS_PENDING",
                      describe_device(DeviceObject).c_str(),
                      strprintf("0x%08X", static_cast<unsigned>(status)).c_str());
        }
    }
    if (c.irql != irql_before) {
        violation("dispatch-changed-irql", Irp, "IoCallDriver",
                  "the dispatch routine of %s returned at %s; it was called at %s",
                  describe_device(DeviceObject).c_str(), irql_name(c.irql), irql_name(irql_before));
    }
    if (c.held_locks.size() != locks_before) {
        violation("dispatch-returned-holding-spinlock", Irp, "IoCallDriver",
                  "the dispatch routine of %s returned holding %zu more spin lock(s)",
                  describe_device(DeviceObject).c_str(), c.held_locks.size() - locks_before);
    }
    // Remember that this location answered STATUS_PENDING; the completion checks that the
    // request was also marked pending there (the routine's own thread may still be touching it
    // now, so it is not looked at here).
    if (status == STATUS_PENDING && location >= 1 && location <= 64) {
        irp_with_shadow(Irp, [&](IrpShadow &shadow) {
            if (shadow.generation == generation) {
                shadow.pending_returned |= 1ULL << (location - 1);
            }
        });
    }
    return status;
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    (void)PriorityBoost;
    ThreadContext &c = context();
    IrpState before;
    if (!bump(Irp, IrpState::Completing, IrpState::Completing, &before, nullptr)) {
        violation("irp-completed-twice", Irp, "IoCompleteRequest",
                  "IoCompleteRequest on %s, which is no longer live: it was completed (or freed) already",
                  describe_irp(Irp).c_str());
        return;
    }
    if (before == IrpState::Completing) {
        violation("irp-completed-twice", Irp, "IoCompleteRequest",
                  "IoCompleteRequest on %s while another completion of it is in progress",
                  describe_irp(Irp).c_str());
        return;
    }
    if (c.irql > DISPATCH_LEVEL) {
        violation("complete-irql", Irp, "IoCompleteRequest", "IoCompleteRequest at %s", irql_name(c.irql));
    }
    if (!c.held_locks.empty()) {
        violation("complete-holding-spinlock", Irp, "IoCompleteRequest",
                  "IoCompleteRequest of %s while holding %zu spin lock(s)", describe_irp(Irp).c_str(),
                  c.held_locks.size());
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        violation("complete-with-pending-status", Irp, "IoCompleteRequest",
                  "%s completed with status STATUS_PENDING", describe_irp(Irp).c_str());
    }
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        violation("complete-with-cancel-routine", Irp, "IoCompleteRequest",
                  "%s completed with its cancel routine still set", describe_irp(Irp).c_str());
    }
    if (Irp->CurrentLocation > Irp->StackCount) {
        violation("complete-not-sent", Irp, "IoCompleteRequest",
                  "%s completed although it was never sent to a driver", describe_irp(Irp).c_str());
        set_state(Irp, IrpState::Owned);
        return;
    }
    uint64_t pending_returned = 0;
    irp_with_shadow(Irp, [&](IrpShadow &shadow) { pending_returned = shadow.pending_returned; });
    for (;;) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        CHAR location = Irp->CurrentLocation;
        irp_with_shadow(Irp, [&](IrpShadow &shadow) {
            if (location >= 1 && static_cast<size_t>(location) <= shadow.sent_to.size()) {
                shadow.sent_to[location - 1] = nullptr;
            }
        });
        if (Irp->PendingReturned) {
            for (ThreadContext::Dispatching &d : c.dispatching) {
                if (d.irp == Irp && d.location == location) {
                    d.completed_marked = true;
                }
            }
        }
        if (location >= 1 && location <= 64 && (pending_returned & (1ULL << (location - 1))) &&
            !Irp->PendingReturned) {
            violation("pending-not-marked", Irp, "IoCompleteRequest",
                      "the dispatch routine of %s returned STATUS_PENDING for %s without IoMarkIrpPending",
                      describe_device(stack->DeviceObject).c_str(), describe_irp(Irp).c_str());
        }
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID routine_context = stack->Context;
        UCHAR control = stack->Control;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        stack->Control = 0;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        bool at_top = Irp->CurrentLocation > Irp->StackCount;
        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = routine != nullptr &&
                      ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                       (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                       (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            PDEVICE_OBJECT device = at_top ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            set_state(Irp, IrpState::Owned);
            uint64_t generation_before = 0;
            generation_of(Irp, &generation_before);
            KIRQL irql_before = c.irql;
            size_t locks_before = c.held_locks.size();
            NTSTATUS result;
            {
                DriverScope scope(device != nullptr ? device->DriverObject : nullptr);
                result = routine(device, Irp, routine_context);
            }
            if (c.irql != irql_before || c.held_locks.size() != locks_before) {
                violation(
                    "completion-routine-irql", nullptr, "IoCompleteRequest",
                    "a completion routine returned at %s with %zu spin lock(s) held (called at %s with %zu)",
                    irql_name(c.irql), c.held_locks.size(), irql_name(irql_before), locks_before);
            }
            if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                return; // the routine's driver owns the request again
            }
            uint64_t generation_after = 0;
            if (!generation_of(Irp, &generation_after) || generation_after != generation_before) {
                violation(
                    "completion-routine-continued-foreign-irp", Irp, "IoCompleteRequest",
                    "a completion routine sent or completed %s and then let its completion continue; it "
                    "must return STATUS_MORE_PROCESSING_REQUIRED",
                    describe_irp(Irp).c_str());
                return;
            }
            set_state(Irp, IrpState::Completing);
            // A routine that lets completion go on must carry the pending mark up to its own
            // location, or its dispatch routine's STATUS_PENDING and the mark disagree.
            if (!at_top && Irp->PendingReturned &&
                (IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED) == 0) {
                violation(
                    "pending-not-propagated", Irp, "IoCompleteRequest",
                    "the completion routine of %s let completion continue with PendingReturned set but did "
                    "not call IoMarkIrpPending",
                    describe_device(device).c_str());
                IoMarkIrpPending(Irp);
            }
        } else if (Irp->PendingReturned && !at_top) {
            IoMarkIrpPending(Irp);
        }
        if (at_top) {
            break;
        }
    }
    power_on_completed(Irp);
    finish(Irp);
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
    *Irql = KeAcquireSpinLockRaiseToDpc(&cancel_spin_lock);
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&cancel_spin_lock, Irql);
}

BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
    check_irql_at_most(DISPATCH_LEVEL, "IoCancelIrp");
    IrpState state = IrpState::Owned;
    if (!irp_with_shadow(Irp, [&](IrpShadow &shadow) { state = shadow.state; })) {
        violation("cancel-not-live", Irp, "IoCancelIrp", "IoCancelIrp of %s, which is not a live IRP",
                  describe_irp(Irp).c_str());
        return FALSE;
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = (Irp->CurrentLocation >= 1 && Irp->CurrentLocation <= Irp->StackCount)
                                ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                : nullptr;
    {
        DriverScope scope(device != nullptr ? device->DriverObject : nullptr);
        routine(device, Irp);
    }
    ThreadContext &c = context();
    for (PKSPIN_LOCK held : c.held_locks) {
        if (held == &cancel_spin_lock) {
            violation("cancel-routine-kept-cancel-lock", Irp, "IoCancelIrp",
                      "the cancel routine returned without releasing the cancel spin lock");
            IoReleaseCancelSpinLock(irql);
            break;
        }
    }
    return TRUE;
}

} // extern "C"
