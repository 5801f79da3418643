// Shared internals of the stand-in kernel: rule reporting, per-thread execution state, the
// dispatcher lock, kernel object bookkeeping and the hidden parts of device objects and IRPs.
#pragma once

#include "kernel_api.h"
#include "winkernel/harness.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <condition_variable>
#include <csetjmp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace wk::internal {

// ---- Rule reporting -------------------------------------------------------------------------------

// Records a violation of the platform's rules. `api` is the kernel call that found it.
void violation(const char *rule, const void *irp, const char *api, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// A breach the platform answers with a bug check: report and stop the process.
[[noreturn]] void fatal(const char *rule, const void *irp, const char *api, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
std::string describe_irp(PIRP irp);
std::string describe_device(PDEVICE_OBJECT device);
std::string strprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *major_name(UCHAR major);
const char *pnp_minor_name(UCHAR minor);

// ---- Per-thread execution state -------------------------------------------------------------------

struct ThreadContext {
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<PKSPIN_LOCK> held_locks;
    struct ::_KTHREAD *thread = nullptr; // this thread's kernel thread object
    PDRIVER_OBJECT driver = nullptr;     // driver whose code runs now (attribution)
    KPROCESSOR_MODE previous_mode = KernelMode;
    std::string name = "test thread";
    int fast_mutexes = 0;
    // DPCs this thread queued at DISPATCH_LEVEL, run on it once its IRQL drops below, as the
    // platform delivers a processor's DPCs; the kernel's own service threads leave theirs to the
    // DPC thread.
    bool dpc_requested = false;
    bool runs_dpcs = true;
    // Dispatch routines running on this thread, innermost last: which request and stack location,
    // and whether the request was completed past that location marked pending meanwhile.
    struct Dispatching {
        PIRP irp;
        CHAR location;
        bool completed_marked;
    };
    std::vector<Dispatching> dispatching;
};
ThreadContext &context();

// Attributes work done in a scope to a driver (its dispatch routines, callbacks, threads).
class DriverScope {
  public:
    explicit DriverScope(PDRIVER_OBJECT driver) : saved_(context().driver) {
        if (driver != nullptr) {
            context().driver = driver;
        }
    }
    ~DriverScope() { context().driver = saved_; }
    DriverScope(const DriverScope &) = delete;
    DriverScope &operator=(const DriverScope &) = delete;

  private:
    PDRIVER_OBJECT saved_;
};

class PreviousModeScope {
  public:
    explicit PreviousModeScope(KPROCESSOR_MODE mode) : saved_(context().previous_mode) {
        context().previous_mode = mode;
    }
    ~PreviousModeScope() { context().previous_mode = saved_; }
    PreviousModeScope(const PreviousModeScope &) = delete;
    PreviousModeScope &operator=(const PreviousModeScope &) = delete;

  private:
    KPROCESSOR_MODE saved_;
};

std::string driver_label(PDRIVER_OBJECT driver);
const char *irql_name(KIRQL irql);
// Checks a kernel call's IRQL limit; records a violation naming the call when exceeded.
bool check_irql_at_most(KIRQL limit, const char *api);
void set_irql(KIRQL irql);
// The IRQL of this thread dropped below DISPATCH_LEVEL with DPCs it requested: runs them here
// (when no DPC runs elsewhere), then returns at `irql`.
void run_requested_dpcs(KIRQL irql);

// ---- Dispatcher -----------------------------------------------------------------------------------

std::mutex &dispatcher_lock();
void init_dispatcher_header(DISPATCHER_HEADER *header, UCHAR type, LONG state);
// The threads to wake once the dispatcher lock is released. Waking a waiter while the lock is
// held would wake it only to block on the lock again, costing a second wake-up per hand-off. Each
// thread is referenced until it is woken, so that a waiter that leaves meanwhile (time-out, another
// object) and ends cannot take its wake-up record with it. Declare the batch before the lock guard:
// the guard is released first, then the batch wakes.
class WakeBatch {
  public:
    WakeBatch() = default;
    WakeBatch(const WakeBatch &) = delete;
    WakeBatch &operator=(const WakeBatch &) = delete;
    ~WakeBatch();
    void add(struct ::_KTHREAD *thread);

  private:
    static constexpr size_t kInline = 8;
    struct ::_KTHREAD *inline_[kInline] = {};
    size_t count_ = 0;
    std::vector<struct ::_KTHREAD *> more_;
};
// Collects the threads waiting on the object; the dispatcher lock must be held.
void wake_waiters_locked(DISPATCHER_HEADER *header, WakeBatch &wakes);
// Signals a thread object at its end.
void signal_thread_end(struct ::_KTHREAD *thread);

// ---- Kernel objects and handles -------------------------------------------------------------------

enum class ObjectKind { Thread, Device, File };
void object_register(void *object, ObjectKind kind);
void object_unregister(void *object);
bool object_kind(void *object, ObjectKind *kind);

enum class HandleKind { Thread, RegistryKey, HostFile };
struct HandleEntry {
    HandleKind kind;
    void *object = nullptr;         // thread object (referenced)
    std::shared_ptr<void> key;      // registry key node
    int fd = -1;                    // host file
    std::string path;               // for reports
    PDRIVER_OBJECT owner = nullptr; // driver whose code opened it
    ACCESS_MASK access = 0;
};
HANDLE handle_insert(HandleEntry entry);
bool handle_lookup(HANDLE handle, HandleEntry *entry);
bool handle_remove(HANDLE handle, HandleEntry *entry);
std::vector<HandleEntry> handles_of_driver(PDRIVER_OBJECT driver);

// ---- Threads --------------------------------------------------------------------------------------

void thread_reference(struct ::_KTHREAD *thread);
void thread_dereference(struct ::_KTHREAD *thread);
// Starts a kernel-owned service thread (DPC, timers, workers); it is not a driver's thread.
struct ::_KTHREAD *start_service_thread(const char *name, std::function<void()> body);
int running_threads_of(PDRIVER_OBJECT driver);

// ---- Pool -----------------------------------------------------------------------------------------

PVOID pool_allocate(POOL_TYPE type, SIZE_T size, ULONG tag, bool zero, const char *api);
void pool_free(PVOID block, ULONG tag, bool check_tag, const char *api);
struct PoolLeak {
    ULONG tag;
    size_t blocks;
    size_t bytes;
};
std::vector<PoolLeak> pool_leaks_of(PDRIVER_OBJECT driver);
void pool_forget_driver(PDRIVER_OBJECT driver);
void pool_reset_fail_plans();
std::string tag_text(ULONG tag);

// ---- Strings --------------------------------------------------------------------------------------

std::string utf8(const UNICODE_STRING *string);
std::string utf8(PCWSTR string);
std::u16string utf16(const std::string &text);
std::string fold(const std::string &text); // ASCII lower case, for case-insensitive names
// Fills a UNICODE_STRING with a pool copy of text (tag given); false when out of memory.
bool make_unicode(UNICODE_STRING *out, const std::string &text, ULONG tag);
size_t wide_length(PCWSTR text);

// Kernel-style formatting (Windows conventions: %ld 32 bits, %ws, %wZ, %I64d).
int format_narrow(char *out, size_t count, const char *format, va_list args);
int format_wide(WCHAR *out, size_t count, const WCHAR *format, va_list args);
std::string format_to_string(const char *format, va_list args);

// ---- Registry -------------------------------------------------------------------------------------

void registry_reset();
std::shared_ptr<void> registry_open(const std::string &path, bool create, NTSTATUS *status, bool *created);
std::string registry_key_path(const std::shared_ptr<void> &key);

// ---- Namespace ------------------------------------------------------------------------------------

std::string canonical_name(const std::string &name);
NTSTATUS namespace_add_device(const std::string &name, PDEVICE_OBJECT device);
void namespace_remove_device(const std::string &name);
NTSTATUS namespace_add_link(const std::string &link, const std::string &target, PDRIVER_OBJECT owner);
NTSTATUS namespace_remove_link(const std::string &link);
// The device a name leads to; `remainder` gets what follows the device's name.
PDEVICE_OBJECT namespace_resolve(const std::string &name, std::string *remainder);
std::vector<std::string> namespace_links_of(PDRIVER_OBJECT driver);
void namespace_reset();

// ---- Devices and drivers --------------------------------------------------------------------------

std::mutex &device_lock(); // device stacks and device lists
struct PdoRecord;
std::vector<PDEVICE_OBJECT> devices_of(PDRIVER_OBJECT driver);
PdoRecord *pdo_record(PDEVICE_OBJECT device);
bool is_pdo(PDEVICE_OBJECT device);
void device_release_reference(PDEVICE_OBJECT device);
void interfaces_disable_for(PDEVICE_OBJECT pdo);
void interfaces_forget(PDEVICE_OBJECT pdo);
void devices_reset();

// ---- IRPs -----------------------------------------------------------------------------------------

enum class IrpOrigin {
    Allocated, // IoAllocateIrp: the driver owns it and frees it
    Threaded,  // IoBuild*Request: the I/O manager finishes it at the top
    Manager,   // built by a manager of the stand-in; `finish` runs at the top
};
enum class IrpState { Owned, InFlight, Completing };

struct IrpShadow {
    uint64_t id = 0;
    IrpOrigin origin = IrpOrigin::Allocated;
    IrpState state = IrpState::Owned;
    PDRIVER_OBJECT owner = nullptr; // driver that allocated it
    uint64_t generation = 0;        // changes at every send and completion
    uint64_t pending_returned = 0;  // bit n: the dispatch routine at location n returned STATUS_PENDING
    // The device each stack location was sent to, until the completion passes it again.
    std::vector<PDEVICE_OBJECT> sent_to;
    // Threaded IRPs
    PVOID output_buffer = nullptr;
    ULONG output_length = 0;
    bool copy_output = false;
    // Manager IRPs
    std::function<void(PIRP)> finish;
    std::string origin_text;
};

PIRP irp_create(CCHAR stack_size, IrpOrigin origin, const char *origin_text);

// ---- Power requests ---------------------------------------------------------------------------------

// Sends a power request as PoCallDriver does: held back while the target device object is still
// handling one of the same kind (system or device), otherwise handed to its driver.
NTSTATUS power_call(PDEVICE_OBJECT device, PIRP irp);
// IoCallDriver's part: whether this send came through PoCallDriver (the flag is taken once), and
// which device objects a set or query power request visits.
void power_on_dispatch(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION stack, bool via_po_call);
bool power_take_call_flag();
// IoCompleteRequest's part when a request reaches the top: every driver it visited must have
// called PoStartNextPowerIrp for it.
void power_on_completed(PIRP irp);
// A new request object may sit at the address of a freed one: its record starts afresh.
void power_forget(PIRP irp);
void irp_destroy(PIRP irp);
// Runs `fn` with the shadow of a live IRP under the IRP table lock; false when not live.
bool irp_with_shadow(PIRP irp, const std::function<void(IrpShadow &)> &fn);
std::vector<PIRP> irps_involving(PDRIVER_OBJECT driver);
size_t live_irp_count();
// Frees the system buffer and MDLs the I/O manager attached to a request it built.
void release_threaded_resources(PIRP irp);

// ---- Remove locks, work items, timers, DPCs -------------------------------------------------------

void remove_locks_forget_range(const void *begin, const void *end, const char *why);
std::vector<std::string> work_items_queued_for(PDRIVER_OBJECT driver);
std::vector<std::string> timers_set_by(PDRIVER_OBJECT driver);
std::vector<std::string> dpcs_queued_by(PDRIVER_OBJECT driver);
void timer_service_cancel_owned(PDRIVER_OBJECT driver);
bool deferred_work_drain(ULONG timeout_ms);
// Reports (and forgets) timers still set and DPCs still queued inside memory being freed.
void deferred_forget_range(const void *begin, const void *end, const char *api, const char *what);

// ---- Files ----------------------------------------------------------------------------------------

std::string host_path_for(const std::string &nt_path, NTSTATUS *status);
void files_reset();

} // namespace wk::internal

// The hidden part of every device object.
struct _DEVOBJ_EXTENSION {
    PDEVICE_OBJECT device = nullptr;
    std::string name;                     // "\Device\..." or empty
    PDEVICE_OBJECT attached_to = nullptr; // the device this one is attached on top of
    bool delete_pending = false;
    int open_handles = 0;
    DEVICE_POWER_STATE device_power = PowerDeviceD0;
    SYSTEM_POWER_STATE system_power = PowerSystemWorking;
    // Power requests: per kind (0 system, 1 device) the one being handled at this device object
    // and those held back behind it until its driver calls PoStartNextPowerIrp.
    PIRP power_active[2] = {nullptr, nullptr};
    std::deque<PIRP> power_held[2];
    wk::internal::PdoRecord *pdo = nullptr; // set for physical device objects
    void *memory = nullptr;                 // the allocation holding object and extension
    size_t memory_size = 0;
    PDRIVER_OBJECT created_by = nullptr;
};

// A kernel thread object. The dispatcher header comes first so waits treat it as any object.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    std::atomic<int> references{1};
    KPRIORITY priority = 8;
    bool system = false; // created by PsCreateSystemThread
    bool kernel_service = false;
    PDRIVER_OBJECT owner = nullptr;
    std::string name;
    NTSTATUS exit_status = STATUS_PENDING;
    bool running = false;
    std::condition_variable wake; // used with the dispatcher lock
    KWAIT_BLOCK wait_blocks[THREAD_WAIT_OBJECTS + 1];
    std::jmp_buf exit_point;
    PKSTART_ROUTINE start = nullptr;
    PVOID start_context = nullptr;
    std::function<void()> service_body;
};

struct _OBJECT_TYPE {
    const char *name;
};
