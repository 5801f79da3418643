// The application side of the I/O manager: opening a device through the namespace, building
// read, write, flush, device control and file information requests with the buffering the
// device asks for, waiting for them or letting them run overlapped, cancelling them, and closing
// (cleanup, then close once nothing of the handle is outstanding).
#include "internal.h"

#include <chrono>

namespace wk {

struct AsyncState {
    std::recursive_mutex lock;
    KEVENT done;
    bool completed = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    NTSTATUS dispatch_status = STATUS_PENDING;
    std::vector<UCHAR> data;  // read / output data (or write data)
    std::vector<UCHAR> input; // device control input for METHOD_NEITHER
    PIRP irp = nullptr;       // valid while not completed
    File *file = nullptr;
    // From the moment the request is sent down to the moment the I/O manager sees it completed.
    std::chrono::steady_clock::time_point issued;
    std::chrono::steady_clock::time_point finished;
};

struct File {
    PFILE_OBJECT object = nullptr;
    PDEVICE_OBJECT device = nullptr; // the device the name led to
    std::string path;
    std::mutex lock;
    int outstanding = 0;
    std::set<std::shared_ptr<AsyncState>> pending;
    std::atomic<int> references{1};
    bool kernel_opened = false;
    bool closed = false;
};

struct AsyncIo {
    std::shared_ptr<AsyncState> state;
};

} // namespace wk

namespace wk::internal {
namespace {

const ULONG kSystemBufferTag = 0x42536F49; // "IoSB"

std::mutex &files_lock() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::map<PFILE_OBJECT, File *> &files() {
    static std::map<PFILE_OBJECT, File *> *table = new std::map<PFILE_OBJECT, File *>();
    return *table;
}

File *file_of(PFILE_OBJECT object) {
    std::lock_guard<std::mutex> lock(files_lock());
    auto it = files().find(object);
    return it == files().end() ? nullptr : it->second;
}

void free_file(File *file) {
    {
        std::lock_guard<std::mutex> lock(files_lock());
        files().erase(file->object);
    }
    object_unregister(file->object);
    delete file->object;
    delete file;
}

enum class Buffering { Buffered, Direct, Neither };

Buffering buffering_of(PDEVICE_OBJECT device) {
    if (device->Flags & DO_BUFFERED_IO) {
        return Buffering::Buffered;
    }
    if (device->Flags & DO_DIRECT_IO) {
        return Buffering::Direct;
    }
    return Buffering::Neither;
}

struct RequestPlan {
    UCHAR major = 0;
    ULONG length = 0;       // read/write length, or output length of a control request
    ULONG input_length = 0; // control requests
    ULONG code = 0;         // control requests
    FILE_INFORMATION_CLASS info_class = FileStandardInformation;
    bool internal = false;
};

PVOID system_buffer(size_t size) {
    DriverScope scope(nullptr);
    ThreadContext &c = context();
    PDRIVER_OBJECT saved = c.driver;
    c.driver = nullptr; // the I/O manager's memory, not the driver's
    PVOID buffer = pool_allocate(NonPagedPool, size == 0 ? 1 : size, kSystemBufferTag, true, "I/O manager");
    c.driver = saved;
    return buffer;
}

PMDL mdl_for(std::vector<UCHAR> &data, ULONG length) {
    PMDL mdl = IoAllocateMdl(data.data(), length, FALSE, FALSE, nullptr);
    if (mdl != nullptr) {
        MmBuildMdlForNonPagedPool(mdl);
        mdl->MdlFlags =
            static_cast<CSHORT>((mdl->MdlFlags & ~MDL_SOURCE_IS_NONPAGED_POOL) | MDL_PAGES_LOCKED);
        mdl->MappedSystemVa = nullptr;
    }
    return mdl;
}

// The I/O manager's part of a completed request: its data back to the caller's copy, the
// system buffer and memory descriptor list freed, the outcome recorded, under the state's lock.
void finish_locked(const std::shared_ptr<AsyncState> &state, PIRP done, bool copy_back, ULONG copy_limit,
                   UCHAR major) {
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    ULONG_PTR information = done->IoStatus.Information;
    if (copy_back && copy_limit != 0 && done->AssociatedIrp.SystemBuffer != nullptr) {
        ULONG_PTR n = information;
        if (n > copy_limit) {
            violation("irp-information-too-large", done, "IoCompleteRequest",
                      "%s completed with Information %llu for a buffer of %lu bytes", major_name(major),
                      static_cast<unsigned long long>(n), static_cast<unsigned long>(copy_limit));
            n = copy_limit;
        }
        if (!NT_ERROR(done->IoStatus.Status)) {
            std::memcpy(state->data.data(), done->AssociatedIrp.SystemBuffer, n);
        }
    } else if ((major == IRP_MJ_READ || major == IRP_MJ_DEVICE_CONTROL) && information > state->data.size() &&
               major == IRP_MJ_READ) {
        violation("irp-information-too-large", done, "IoCompleteRequest",
                  "%s completed with Information %llu for a buffer of %zu bytes", major_name(major),
                  static_cast<unsigned long long>(information), state->data.size());
    }
    if (done->AssociatedIrp.SystemBuffer != nullptr && (done->Flags & IRP_DEALLOCATE_BUFFER)) {
        pool_free(done->AssociatedIrp.SystemBuffer, kSystemBufferTag, true, "I/O manager");
    }
    if (done->MdlAddress != nullptr) {
        PMDL mdl = done->MdlAddress;
        done->MdlAddress = nullptr;
        IoFreeMdl(mdl);
    }
    state->status = done->IoStatus.Status;
    state->information = information;
    state->finished = std::chrono::steady_clock::now();
    state->completed = true;
    state->irp = nullptr;
    irp_destroy(done);
    File *owner = state->file;
    {
        std::lock_guard<std::mutex> file_guard(owner->lock);
        owner->outstanding--;
        owner->pending.erase(state);
    }
}

// Builds, sends and tracks one request of an application handle.
std::shared_ptr<AsyncState> start_request(File *file, const RequestPlan &plan, const void *input,
                                          std::vector<UCHAR> data) {
    auto state = std::make_shared<AsyncState>();
    KeInitializeEvent(&state->done, NotificationEvent, FALSE);
    state->data = std::move(data);
    state->file = file;
    state->issued = std::chrono::steady_clock::now();
    state->finished = state->issued;
    PDEVICE_OBJECT top = IoGetAttachedDevice(file->device);
    std::string what = strprintf("application %s on %s", major_name(plan.major), file->path.c_str());
    PIRP irp = irp_create(top->StackSize, IrpOrigin::Manager, what.c_str());
    if (irp == nullptr) {
        state->completed = true;
        state->status = STATUS_INSUFFICIENT_RESOURCES;
        KeSetEvent(&state->done, 0, FALSE);
        return state;
    }
    irp->RequestorMode = file->kernel_opened ? KernelMode : UserMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file->object;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = plan.major;
    next->FileObject = file->object;

    bool copy_back = false;
    ULONG copy_limit = 0;
    switch (plan.major) {
    case IRP_MJ_CREATE: {
        static IO_SECURITY_CONTEXT security{};
        security.DesiredAccess = plan.code;
        next->Parameters.Create.SecurityContext = &security;
        next->Parameters.Create.Options = static_cast<ULONG>(FILE_OPEN) << 24;
        irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
        break;
    }
    case IRP_MJ_CLOSE:
        irp->Flags = IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
        break;
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
        bool read = plan.major == IRP_MJ_READ;
        next->Parameters.Read.Length = plan.length;
        next->Parameters.Read.ByteOffset.QuadPart = 0;
        irp->Flags = read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
        switch (buffering_of(top)) {
        case Buffering::Buffered:
            irp->AssociatedIrp.SystemBuffer = system_buffer(plan.length);
            if (!read && plan.length != 0) {
                std::memcpy(irp->AssociatedIrp.SystemBuffer, state->data.data(), plan.length);
            }
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (read ? IRP_INPUT_OPERATION : 0);
            copy_back = read;
            copy_limit = plan.length;
            break;
        case Buffering::Direct:
            if (plan.length != 0) {
                irp->MdlAddress = mdl_for(state->data, plan.length);
            }
            break;
        case Buffering::Neither:
            irp->UserBuffer = state->data.data();
            break;
        }
        break;
    }
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_CLEANUP:
        break;
    case IRP_MJ_QUERY_INFORMATION:
    case IRP_MJ_SET_INFORMATION: {
        bool query = plan.major == IRP_MJ_QUERY_INFORMATION;
        next->Parameters.QueryFile.Length = plan.length;
        next->Parameters.QueryFile.FileInformationClass = plan.info_class;
        irp->AssociatedIrp.SystemBuffer = system_buffer(plan.length);
        if (!query && plan.length != 0) {
            std::memcpy(irp->AssociatedIrp.SystemBuffer, state->data.data(), plan.length);
        }
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (query ? IRP_INPUT_OPERATION : 0);
        copy_back = query;
        copy_limit = plan.length;
        break;
    }
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
        next->Parameters.DeviceIoControl.IoControlCode = plan.code;
        next->Parameters.DeviceIoControl.InputBufferLength = plan.input_length;
        next->Parameters.DeviceIoControl.OutputBufferLength = plan.length;
        switch (METHOD_FROM_CTL_CODE(plan.code)) {
        case METHOD_BUFFERED: {
            ULONG size = plan.input_length > plan.length ? plan.input_length : plan.length;
            irp->AssociatedIrp.SystemBuffer = system_buffer(size);
            if (plan.input_length != 0) {
                std::memcpy(irp->AssociatedIrp.SystemBuffer, input, plan.input_length);
            }
            irp->Flags =
                IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (plan.length != 0 ? IRP_INPUT_OPERATION : 0);
            copy_back = true;
            copy_limit = plan.length;
            break;
        }
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            if (plan.input_length != 0) {
                irp->AssociatedIrp.SystemBuffer = system_buffer(plan.input_length);
                std::memcpy(irp->AssociatedIrp.SystemBuffer, input, plan.input_length);
                irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            }
            if (plan.length != 0) {
                irp->MdlAddress = mdl_for(state->data, plan.length);
            }
            break;
        default:
            state->input.assign(static_cast<const UCHAR *>(input),
                                static_cast<const UCHAR *>(input) +
                                    (input != nullptr ? plan.input_length : 0));
            next->Parameters.DeviceIoControl.Type3InputBuffer =
                state->input.empty() ? nullptr : state->input.data();
            irp->UserBuffer = state->data.empty() ? nullptr : state->data.data();
            break;
        }
        break;
    }
    default:
        break;
    }

    UCHAR major = plan.major;
    irp_with_shadow(irp, [&](IrpShadow &shadow) {
        shadow.finish = [state, copy_back, copy_limit, major](PIRP done) {
            finish_locked(state, done, copy_back, copy_limit, major);
            // Signalled once the state's lock is free: a waiter woken while it is held would
            // only block on it, and the completing thread would be switched back in to release it.
            KeSetEvent(&state->done, IO_NO_INCREMENT, FALSE);
        };
    });
    state->irp = irp;
    {
        std::lock_guard<std::mutex> guard(file->lock);
        file->outstanding++;
        file->pending.insert(state);
    }
    NTSTATUS dispatched;
    {
        PreviousModeScope mode(file->kernel_opened ? KernelMode : UserMode);
        dispatched = IofCallDriver(top, irp);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(state->lock);
        state->dispatch_status = dispatched;
    }
    return state;
}

const ULONG kSyncLimitMs = 120000;

bool wait_state(const std::shared_ptr<AsyncState> &state, ULONG timeout_ms) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(timeout_ms) * 10000;
    return KeWaitForSingleObject(&state->done, Executive, KernelMode, FALSE, &timeout) == STATUS_WAIT_0;
}

NTSTATUS run_sync(File *file, const RequestPlan &plan, const void *input, std::vector<UCHAR> data,
                  std::vector<UCHAR> *out, ULONG_PTR *information) {
    std::shared_ptr<AsyncState> state = start_request(file, plan, input, std::move(data));
    if (!wait_state(state, kSyncLimitMs)) {
        violation("request-never-completed", nullptr, major_name(plan.major),
                  "%s on %s was not completed within %lu s", major_name(plan.major), file->path.c_str(),
                  static_cast<unsigned long>(kSyncLimitMs / 1000));
        return STATUS_IO_TIMEOUT;
    }
    std::lock_guard<std::recursive_mutex> guard(state->lock);
    if (out != nullptr) {
        *out = state->data;
    }
    if (information != nullptr) {
        *information = state->information;
    }
    return state->status;
}

NTSTATUS open_file(const std::string &path, ACCESS_MASK access, bool kernel, File **out) {
    std::string rest;
    PDEVICE_OBJECT device = namespace_resolve(path, &rest);
    if (device == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    {
        std::lock_guard<std::mutex> lock(device_lock());
        _DEVOBJ_EXTENSION *extension = device->DeviceObjectExtension;
        if (extension->delete_pending) {
            return STATUS_DELETE_PENDING;
        }
        if (device->Flags & DO_DEVICE_INITIALIZING) {
            return STATUS_NO_SUCH_DEVICE;
        }
        if ((device->Flags & DO_EXCLUSIVE) && extension->open_handles > 0) {
            return STATUS_ACCESS_DENIED;
        }
        extension->open_handles++; // held while the create runs, so a second open is refused
        InterlockedIncrement(&device->ReferenceCount);
    }
    auto *file = new File();
    file->object = new FILE_OBJECT();
    std::memset(file->object, 0, sizeof(FILE_OBJECT));
    file->object->Type = IO_TYPE_FILE;
    file->object->Size = sizeof(FILE_OBJECT);
    file->object->DeviceObject = device;
    file->object->ReadAccess = (access & (GENERIC_READ | FILE_READ_DATA)) ? TRUE : FALSE;
    file->object->WriteAccess = (access & (GENERIC_WRITE | FILE_WRITE_DATA)) ? TRUE : FALSE;
    KeInitializeEvent(&file->object->Event, NotificationEvent, FALSE);
    KeInitializeEvent(&file->object->Lock, SynchronizationEvent, FALSE);
    file->device = device;
    file->path = path;
    file->kernel_opened = kernel;
    object_register(file->object, ObjectKind::File);
    {
        std::lock_guard<std::mutex> lock(files_lock());
        files()[file->object] = file;
    }
    RequestPlan plan;
    plan.major = IRP_MJ_CREATE;
    plan.code = access;
    NTSTATUS status = run_sync(file, plan, nullptr, {}, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        {
            std::lock_guard<std::mutex> lock(device_lock());
            device->DeviceObjectExtension->open_handles--;
        }
        free_file(file);
        device_release_reference(device);
        return status;
    }
    file->object->Flags |= FO_HANDLE_CREATED;
    *out = file;
    return STATUS_SUCCESS;
}

NTSTATUS close_file(File *file) {
    RequestPlan cleanup;
    cleanup.major = IRP_MJ_CLEANUP;
    NTSTATUS status = run_sync(file, cleanup, nullptr, {}, nullptr, nullptr);
    (void)status;
    file->object->Flags |= FO_CLEANUP_COMPLETE;
    // The driver must finish every request of the handle during cleanup.
    for (int waited = 0;; ++waited) {
        {
            std::lock_guard<std::mutex> lock(file->lock);
            if (file->outstanding == 0) {
                break;
            }
        }
        if (waited == 10000) {
            violation("irp-pending-after-cleanup", nullptr, "IRP_MJ_CLEANUP",
                      "requests of the handle %s are still pending 10 s after IRP_MJ_CLEANUP completed",
                      file->path.c_str());
            return STATUS_IO_TIMEOUT;
        }
        LARGE_INTEGER pause;
        pause.QuadPart = -10000; // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    RequestPlan close;
    close.major = IRP_MJ_CLOSE;
    status = run_sync(file, close, nullptr, {}, nullptr, nullptr);
    PDEVICE_OBJECT device = file->device;
    {
        std::lock_guard<std::mutex> lock(device_lock());
        device->DeviceObjectExtension->open_handles--;
    }
    file->closed = true;
    if (file->references.fetch_sub(1) == 1) {
        free_file(file);
    }
    device_release_reference(device);
    return status;
}

} // namespace

void file_object_reference(PFILE_OBJECT object) {
    File *file = file_of(object);
    if (file != nullptr) {
        file->references.fetch_add(1);
    }
}

void file_object_dereference(PFILE_OBJECT object) {
    File *file = file_of(object);
    if (file == nullptr) {
        return;
    }
    if (file->kernel_opened && !file->closed && file->references.load() == 1) {
        close_file(file); // the last reference of a kernel open closes it
        return;
    }
    if (file->references.fetch_sub(1) == 1) {
        free_file(file);
    }
}

void files_reset_app() {}

} // namespace wk::internal

namespace wk {

using namespace internal;

NTSTATUS io_open(const std::string &path, File **file, ACCESS_MASK access) {
    *file = nullptr;
    return open_file(path, access, false, file);
}

NTSTATUS io_close(File *file) {
    return close_file(file);
}

PFILE_OBJECT io_file_object(File *file) {
    return file->object;
}

namespace {

// A synchronous request that hands data back: at most `length` bytes of what the driver reported land in
// `output`, and that count in `*returned`.
NTSTATUS run_sync_into(File *file, const RequestPlan &plan, const void *input, void *output, ULONG length,
                       ULONG *returned) {
    std::vector<UCHAR> out;
    ULONG_PTR information = 0;
    NTSTATUS status = run_sync(file, plan, input, std::vector<UCHAR>(length), &out, &information);
    if (information > length) {
        information = length;
    }
    if (output != nullptr && information != 0) {
        std::memcpy(output, out.data(), information);
    }
    if (returned != nullptr) {
        *returned = static_cast<ULONG>(information);
    }
    return status;
}

} // namespace

NTSTATUS io_read(File *file, void *buffer, ULONG length, ULONG *transferred) {
    RequestPlan plan;
    plan.major = IRP_MJ_READ;
    plan.length = length;
    return run_sync_into(file, plan, nullptr, buffer, length, transferred);
}

NTSTATUS io_write(File *file, const void *buffer, ULONG length, ULONG *transferred) {
    RequestPlan plan;
    plan.major = IRP_MJ_WRITE;
    plan.length = length;
    std::vector<UCHAR> data(static_cast<const UCHAR *>(buffer), static_cast<const UCHAR *>(buffer) + length);
    ULONG_PTR information = 0;
    NTSTATUS status = run_sync(file, plan, nullptr, std::move(data), nullptr, &information);
    if (transferred != nullptr) {
        *transferred = static_cast<ULONG>(information);
    }
    return status;
}

NTSTATUS io_flush(File *file) {
    RequestPlan plan;
    plan.major = IRP_MJ_FLUSH_BUFFERS;
    return run_sync(file, plan, nullptr, {}, nullptr, nullptr);
}

NTSTATUS io_control(File *file, ULONG code, const void *input, ULONG input_length, void *output,
                    ULONG output_length, ULONG *returned) {
    RequestPlan plan;
    plan.major = IRP_MJ_DEVICE_CONTROL;
    plan.code = code;
    plan.input_length = input != nullptr ? input_length : 0;
    plan.length = output_length;
    return run_sync_into(file, plan, input, output, output_length, returned);
}

NTSTATUS io_query_information(File *file, FILE_INFORMATION_CLASS info_class, void *buffer, ULONG length,
                              ULONG *returned) {
    RequestPlan plan;
    plan.major = IRP_MJ_QUERY_INFORMATION;
    plan.length = length;
    plan.info_class = info_class;
    return run_sync_into(file, plan, nullptr, buffer, length, returned);
}

NTSTATUS io_set_information(File *file, FILE_INFORMATION_CLASS info_class, const void *buffer, ULONG length) {
    RequestPlan plan;
    plan.major = IRP_MJ_SET_INFORMATION;
    plan.length = length;
    plan.info_class = info_class;
    std::vector<UCHAR> data(static_cast<const UCHAR *>(buffer), static_cast<const UCHAR *>(buffer) + length);
    return run_sync(file, plan, nullptr, std::move(data), nullptr, nullptr);
}

AsyncIo *io_read_async(File *file, ULONG length) {
    RequestPlan plan;
    plan.major = IRP_MJ_READ;
    plan.length = length;
    return new AsyncIo{start_request(file, plan, nullptr, std::vector<UCHAR>(length))};
}

AsyncIo *io_write_async(File *file, const void *buffer, ULONG length) {
    RequestPlan plan;
    plan.major = IRP_MJ_WRITE;
    plan.length = length;
    std::vector<UCHAR> data(static_cast<const UCHAR *>(buffer), static_cast<const UCHAR *>(buffer) + length);
    return new AsyncIo{start_request(file, plan, nullptr, std::move(data))};
}

AsyncIo *io_control_async(File *file, ULONG code, const void *input, ULONG input_length,
                          ULONG output_length) {
    RequestPlan plan;
    plan.major = IRP_MJ_DEVICE_CONTROL;
    plan.code = code;
    plan.input_length = input != nullptr ? input_length : 0;
    plan.length = output_length;
    return new AsyncIo{start_request(file, plan, input, std::vector<UCHAR>(output_length))};
}

bool io_wait(AsyncIo *io, ULONG timeout_ms) {
    return wait_state(io->state, timeout_ms);
}

bool io_done(AsyncIo *io) {
    std::lock_guard<std::recursive_mutex> guard(io->state->lock);
    return io->state->completed;
}

NTSTATUS io_status(AsyncIo *io) {
    std::lock_guard<std::recursive_mutex> guard(io->state->lock);
    return io->state->completed ? io->state->status : STATUS_PENDING;
}

ULONG_PTR io_information(AsyncIo *io) {
    std::lock_guard<std::recursive_mutex> guard(io->state->lock);
    return io->state->completed ? io->state->information : 0;
}

ULONG io_elapsed_ms(AsyncIo *io) {
    std::lock_guard<std::recursive_mutex> guard(io->state->lock);
    auto end = io->state->completed ? io->state->finished : std::chrono::steady_clock::now();
    return static_cast<ULONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - io->state->issued).count());
}

const UCHAR *io_data(AsyncIo *io) {
    return io->state->data.data();
}

NTSTATUS io_dispatch_status(AsyncIo *io) {
    std::lock_guard<std::recursive_mutex> guard(io->state->lock);
    return io->state->dispatch_status;
}

bool io_cancel(AsyncIo *io) {
    std::lock_guard<std::recursive_mutex> guard(io->state->lock);
    if (io->state->completed || io->state->irp == nullptr) {
        return false;
    }
    return IoCancelIrp(io->state->irp) != FALSE;
}

void io_cancel_all(File *file) {
    std::vector<std::shared_ptr<AsyncState>> pending;
    {
        std::lock_guard<std::mutex> lock(file->lock);
        pending.assign(file->pending.begin(), file->pending.end());
    }
    for (auto &state : pending) {
        std::lock_guard<std::recursive_mutex> guard(state->lock);
        if (!state->completed && state->irp != nullptr) {
            IoCancelIrp(state->irp);
        }
    }
}

void io_release(AsyncIo *io) {
    delete io;
}

} // namespace wk

using namespace wk::internal;

extern "C" {

NTSTATUS NTAPI IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                        PFILE_OBJECT *FileObject, PDEVICE_OBJECT *DeviceObject) {
    check_irql_at_most(PASSIVE_LEVEL, "IoGetDeviceObjectPointer");
    wk::File *file = nullptr;
    NTSTATUS status = open_file(utf8(ObjectName), DesiredAccess, true, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *FileObject = file->object;
    *DeviceObject = IoGetAttachedDevice(file->device);
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT NTAPI IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) {
    return IoGetAttachedDevice(FileObject->DeviceObject);
}

} // extern "C"
