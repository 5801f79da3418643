// System threads: real host threads running a driver's start routine at PASSIVE_LEVEL, with a
// waitable thread object that is signalled when the thread ends. PsTerminateSystemThread ends
// the thread from any depth by jumping back to the thread's start frame (driver code runs
// without exceptions, so there is nothing to unwind).
#include "internal.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace wk::internal {
namespace {

std::mutex &thread_table_lock() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::set<_KTHREAD *> &thread_table() {
    static std::set<_KTHREAD *> *table = new std::set<_KTHREAD *>();
    return *table;
}
std::atomic<int> thread_counter{0};

void *thread_trampoline(void *argument) {
    auto *thread = static_cast<_KTHREAD *>(argument);
    ThreadContext &c = context();
    c.thread = thread;
    c.name = thread->name;
    c.driver = thread->owner;
    c.irql = PASSIVE_LEVEL;
    c.previous_mode = KernelMode;
    if (setjmp(thread->exit_point) == 0) {
        if (thread->kernel_service) {
            thread->service_body();
        } else {
            thread->start(thread->start_context);
        }
        thread->exit_status = STATUS_SUCCESS;
    }
    if (!thread->kernel_service) {
        if (c.irql != PASSIVE_LEVEL) {
            violation("thread-exit-irql", nullptr, "PsTerminateSystemThread",
                      "system thread \"%s\" ended at %s", thread->name.c_str(), irql_name(c.irql));
        }
        if (!c.held_locks.empty()) {
            violation("thread-exit-holding-spinlock", nullptr, "PsTerminateSystemThread",
                      "system thread \"%s\" ended holding %zu spin lock(s)", thread->name.c_str(),
                      c.held_locks.size());
        }
    }
    c.held_locks.clear();
    set_irql(PASSIVE_LEVEL); // DPCs the thread requested run before it goes
    {
        std::lock_guard<std::mutex> lock(thread_table_lock());
        thread_table().erase(thread);
    }
    signal_thread_end(thread);
    c.thread = nullptr;
    thread_dereference(thread); // the reference of the running thread itself
    return nullptr;
}

bool launch(_KTHREAD *thread) {
    {
        std::lock_guard<std::mutex> lock(thread_table_lock());
        thread_table().insert(thread);
    }
    thread->running = true;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int rc = pthread_create(&id, &attributes, thread_trampoline, thread);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(thread_table_lock());
        thread_table().erase(thread);
        thread->running = false;
        return false;
    }
    return true;
}

_KTHREAD *new_thread_object(const std::string &name) {
    auto *thread = new _KTHREAD();
    init_dispatcher_header(&thread->Header, ThreadObject, 0);
    thread->name = name;
    object_register(thread, ObjectKind::Thread);
    return thread;
}

} // namespace

void thread_reference(_KTHREAD *thread) {
    thread->references.fetch_add(1);
}

void thread_dereference(_KTHREAD *thread) {
    if (thread->references.fetch_sub(1) == 1) {
        object_unregister(thread);
        delete thread;
    }
}

_KTHREAD *start_service_thread(const char *name, std::function<void()> body) {
    _KTHREAD *thread = new_thread_object(name);
    thread->kernel_service = true;
    thread->system = true;
    thread->service_body = std::move(body);
    thread->references.fetch_add(1); // kept by the caller
    if (!launch(thread)) {
        thread_dereference(thread);
        thread_dereference(thread);
        return nullptr;
    }
    return thread;
}

int running_threads_of(PDRIVER_OBJECT driver) {
    std::lock_guard<std::mutex> lock(thread_table_lock());
    int count = 0;
    for (_KTHREAD *thread : thread_table()) {
        if (!thread->kernel_service && (driver == nullptr || thread->owner == driver)) {
            ++count;
        }
    }
    return count;
}

} // namespace wk::internal

using namespace wk::internal;

extern "C" {

NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                    PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
    (void)ObjectAttributes;
    (void)ProcessHandle;
    check_irql_at_most(PASSIVE_LEVEL, "PsCreateSystemThread");
    if (ThreadHandle == nullptr || StartRoutine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    int number = thread_counter.fetch_add(1) + 1;
    _KTHREAD *thread = new_thread_object(
        strprintf("system thread %d of %s", number, driver_label(context().driver).c_str()));
    thread->system = true;
    thread->owner = context().driver;
    thread->start = StartRoutine;
    thread->start_context = StartContext;

    HandleEntry entry;
    entry.kind = HandleKind::Thread;
    entry.object = thread;
    entry.owner = context().driver;
    entry.access = DesiredAccess;
    entry.path = thread->name;
    thread_reference(thread); // the handle's reference
    HANDLE handle = handle_insert(entry);
    if (!launch(thread)) {
        HandleEntry removed;
        handle_remove(handle, &removed);
        thread_dereference(thread);
        thread_dereference(thread);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ThreadHandle = handle;
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(4));
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(number * 4 + 0x1000));
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus) {
    _KTHREAD *thread = context().thread;
    if (thread == nullptr || !thread->system || thread->kernel_service) {
        fatal("terminate-non-system-thread", nullptr, "PsTerminateSystemThread",
              "PsTerminateSystemThread called outside a system thread");
    }
    thread->exit_status = ExitStatus;
    std::longjmp(thread->exit_point, 1);
}

PETHREAD NTAPI PsGetCurrentThread(VOID) {
    return KeGetCurrentThread();
}

HANDLE NTAPI PsGetCurrentThreadId(VOID) {
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(syscall(SYS_gettid)));
}

HANDLE NTAPI PsGetCurrentProcessId(VOID) {
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(4));
}

BOOLEAN NTAPI PsIsSystemThread(PETHREAD Thread) {
    return Thread != nullptr && Thread->system ? TRUE : FALSE;
}

BOOLEAN NTAPI PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                           PUNICODE_STRING CSDVersion) {
    if (MajorVersion != nullptr) {
        *MajorVersion = 5;
    }
    if (MinorVersion != nullptr) {
        *MinorVersion = 2;
    }
    if (BuildNumber != nullptr) {
        *BuildNumber = 3790;
    }
    if (CSDVersion != nullptr) {
        CSDVersion->Length = 0;
    }
    return FALSE;
}

KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread) {
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    return Thread->priority;
}

KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    check_irql_at_most(DISPATCH_LEVEL, "KeSetPriorityThread");
    if (Priority < LOW_PRIORITY + 1 || Priority > HIGH_PRIORITY) {
        violation("thread-priority-range", nullptr, "KeSetPriorityThread", "priority %ld outside 1..31",
                  static_cast<long>(Priority));
        return Thread->priority;
    }
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    KPRIORITY old = Thread->priority;
    Thread->priority = Priority;
    return old;
}

LONG NTAPI KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment) {
    std::lock_guard<std::mutex> lock(dispatcher_lock());
    LONG old = Thread->priority - 8;
    Thread->priority = 8 + Increment;
    return old;
}

} // extern "C"
