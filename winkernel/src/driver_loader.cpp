// The loader: driver objects, DriverEntry with the service key, unloading and the checks of
// what an unloading driver left behind; and the reset of the whole stand-in between tests.
#include "internal.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace wk::internal {

void pnp_reset();
void power_reset();

namespace {

struct LoadedDriver {
    PDRIVER_OBJECT driver = nullptr;
    std::string service;
    std::u16string registry_path;
    UNICODE_STRING registry_path_string{};
    std::u16string driver_name;
    DRIVER_EXTENSION extension{};
    LoadedDriver() = default;
    LoadedDriver(const LoadedDriver &) = delete;
    LoadedDriver &operator=(const LoadedDriver &) = delete;
    ~LoadedDriver() { delete driver; } // the record owns its driver object
};

std::mutex &loader_lock() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::map<PDRIVER_OBJECT, std::unique_ptr<LoadedDriver>> &loaded() {
    static std::map<PDRIVER_OBJECT, std::unique_ptr<LoadedDriver>> *table =
        new std::map<PDRIVER_OBJECT, std::unique_ptr<LoadedDriver>>();
    return *table;
}

NTSTATUS NTAPI invalid_device_request(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)DeviceObject;
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

std::string &system_root_dir() {
    static std::string *dir = new std::string();
    return *dir;
}
std::map<char, std::string> &drive_dirs() {
    static std::map<char, std::string> *table = new std::map<char, std::string>();
    return *table;
}

std::string &default_base() {
    static std::string *base = new std::string();
    return *base;
}

// Fresh host directories for \SystemRoot and C: (the previous ones are removed).
void make_default_dirs() {
    static int generation = 0;
    std::error_code error;
    if (!default_base().empty()) {
        std::filesystem::remove_all(default_base(), error);
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/winkernel-" +
                       std::to_string(getpid()) + "-" + std::to_string(++generation);
    default_base() = base;
    static bool cleanup_registered = false;
    if (!cleanup_registered) {
        cleanup_registered = true;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(default_base(), ignored);
        });
    }
    system_root_dir() = base + "/Windows";
    drive_dirs()['c'] = base + "/C";
    std::filesystem::create_directories(system_root_dir() + "/system32/drivers", error);
    std::filesystem::create_directories(drive_dirs()['c'], error);
}

void check_left_behind(PDRIVER_OBJECT driver, const std::string &label) {
    for (PDEVICE_OBJECT device : devices_of(driver)) {
        violation("device-left-at-unload", nullptr, "DriverUnload", "%s still has %s at unload",
                  label.c_str(), describe_device(device).c_str());
    }
    for (const std::string &link : namespace_links_of(driver)) {
        violation("link-left-at-unload", nullptr, "DriverUnload", "%s left the symbolic link %s at unload",
                  label.c_str(), link.c_str());
    }
    for (PIRP irp : irps_involving(driver)) {
        violation("irp-pending-at-unload", irp, "DriverUnload",
                  "%s unloaded while %s is still pending or allocated", label.c_str(),
                  describe_irp(irp).c_str());
    }
    for (const std::string &timer : timers_set_by(driver)) {
        violation("timer-set-at-unload", nullptr, "DriverUnload", "%s unloaded with %s still set",
                  label.c_str(), timer.c_str());
    }
    for (const std::string &dpc : dpcs_queued_by(driver)) {
        violation("dpc-queued-at-unload", nullptr, "DriverUnload", "%s unloaded with %s still queued",
                  label.c_str(), dpc.c_str());
    }
    for (const std::string &item : work_items_queued_for(driver)) {
        violation("work-item-queued-at-unload", nullptr, "DriverUnload", "%s unloaded with %s still queued",
                  label.c_str(), item.c_str());
    }
    // Threads that were told to end may need a moment to get there.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (running_threads_of(driver) > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int threads = running_threads_of(driver);
    if (threads > 0) {
        violation("thread-running-at-unload", nullptr, "DriverUnload",
                  "%s unloaded with %d system thread(s) running", label.c_str(), threads);
    }
    for (const HandleEntry &entry : handles_of_driver(driver)) {
        violation("handle-left-at-unload", nullptr, "DriverUnload", "%s left a handle open at unload: %s",
                  label.c_str(), entry.path.c_str());
    }
    for (const PoolLeak &leak : pool_leaks_of(driver)) {
        violation("pool-leak-at-unload", nullptr, "DriverUnload",
                  "%s unloaded with %zu pool block(s), %zu bytes, under tag '%s' not freed", label.c_str(),
                  leak.blocks, leak.bytes, tag_text(leak.tag).c_str());
    }
}

} // namespace

std::string driver_label(PDRIVER_OBJECT driver) {
    if (driver == nullptr) {
        return "(kernel)";
    }
    return utf8(&driver->DriverName);
}

std::string host_root_for_system() {
    if (system_root_dir().empty()) {
        make_default_dirs();
    }
    return system_root_dir();
}

std::string host_root_for_drive(char letter) {
    if (system_root_dir().empty()) {
        make_default_dirs();
    }
    char lower = static_cast<char>(letter >= 'A' && letter <= 'Z' ? letter - 'A' + 'a' : letter);
    auto it = drive_dirs().find(lower);
    return it == drive_dirs().end() ? std::string() : it->second;
}

} // namespace wk::internal

namespace wk {

using namespace internal;

std::string system_root() {
    return host_root_for_system();
}

void set_system_root(const std::string &host_dir) {
    host_root_for_system();
    system_root_dir() = host_dir;
}

std::string drive_root(char letter) {
    return host_root_for_drive(letter);
}

void set_drive_root(char letter, const std::string &host_dir) {
    host_root_for_system();
    char lower = static_cast<char>(letter >= 'A' && letter <= 'Z' ? letter - 'A' + 'a' : letter);
    drive_dirs()[lower] = host_dir;
}

void remove_host_dirs() {
    if (!default_base().empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(default_base(), ignored);
    }
}

void reset() {
    {
        std::lock_guard<std::mutex> lock(loader_lock());
        for (auto &item : loaded()) {
            if (item.second->service != "WkRootBus") {
                fprintf(stderr, "[winkernel] reset with %s still loaded\n", item.second->service.c_str());
            }
        }
    }
    deferred_work_drain(2000);
    registry_reset();
    namespace_reset();
    pool_reset_fail_plans();
    set_violation_echo(true);
    pnp_reset();
    power_reset();
    files_reset();
    make_default_dirs();
    set_remove_lock_wait_limit(10000);
    clear_violations();
    clear_debug_output();
}

NTSTATUS load_driver(const std::string &service, DriverEntryRoutine entry, PDRIVER_OBJECT *driver_out) {
    auto record = std::make_unique<LoadedDriver>();
    auto *driver = new DRIVER_OBJECT();
    std::memset(driver, 0, sizeof *driver);
    record->driver = driver;
    record->service = service;
    record->registry_path = utf16(service_key_path(service));
    record->registry_path_string.Buffer = reinterpret_cast<PWSTR>(record->registry_path.data());
    record->registry_path_string.Length = static_cast<USHORT>(record->registry_path.size() * sizeof(WCHAR));
    record->registry_path_string.MaximumLength = record->registry_path_string.Length;
    record->driver_name = utf16("\\Driver\\" + service);
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverName.Buffer = reinterpret_cast<PWSTR>(record->driver_name.data());
    driver->DriverName.Length = static_cast<USHORT>(record->driver_name.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = driver->DriverName.Length;
    driver->DriverExtension = &record->extension;
    record->extension.DriverObject = driver;
    record->extension.ServiceKeyName.Buffer = reinterpret_cast<PWSTR>(record->registry_path.data()) +
                                              (record->registry_path.size() - service.size());
    record->extension.ServiceKeyName.Length = static_cast<USHORT>(service.size() * sizeof(WCHAR));
    record->extension.ServiceKeyName.MaximumLength = record->extension.ServiceKeyName.Length;
    driver->DriverInit = entry;
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
        driver->MajorFunction[i] = invalid_device_request;
    }
    reg_create_key(service_key_path(service));
    PUNICODE_STRING registry_path = &record->registry_path_string;
    {
        std::lock_guard<std::mutex> lock(loader_lock());
        loaded()[driver] = std::move(record);
    }
    NTSTATUS status;
    {
        DriverScope scope(driver);
        KIRQL irql = context().irql;
        status = entry(driver, registry_path);
        if (context().irql != irql) {
            violation("driver-entry-irql", nullptr, "DriverEntry", "DriverEntry of %s returned at %s",
                      driver_label(driver).c_str(), irql_name(context().irql));
            set_irql(irql);
        }
    }
    if (!NT_SUCCESS(status)) {
        check_left_behind(driver, driver_label(driver) + " (after a failed DriverEntry)");
        pool_forget_driver(driver);
        if (devices_of(driver).empty()) {
            std::lock_guard<std::mutex> lock(loader_lock());
            loaded().erase(driver);
        }
        return status;
    }
    if (driver_out != nullptr) {
        *driver_out = driver;
    }
    return status;
}

NTSTATUS unload_driver(PDRIVER_OBJECT driver) {
    {
        std::lock_guard<std::mutex> lock(loader_lock());
        if (loaded().count(driver) == 0) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    std::string label = driver_label(driver);
    if (driver->DriverUnload == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST; // a driver without an unload routine stays loaded
    }
    {
        DriverScope scope(driver);
        driver->DriverUnload(driver);
    }
    deferred_work_drain(2000);
    check_left_behind(driver, label);
    pool_forget_driver(driver);
    timer_service_cancel_owned(driver);
    if (devices_of(driver).empty()) {
        std::lock_guard<std::mutex> lock(loader_lock());
        loaded().erase(driver);
    }
    return STATUS_SUCCESS;
}

std::string driver_name(PDRIVER_OBJECT driver) {
    return driver_label(driver);
}

int system_threads_running(PDRIVER_OBJECT driver) {
    return running_threads_of(driver);
}

KPRIORITY thread_priority(PVOID thread_object) {
    return KeQueryPriorityThread(static_cast<PKTHREAD>(thread_object));
}

bool drain_deferred_work(ULONG timeout_ms) {
    return deferred_work_drain(timeout_ms);
}

} // namespace wk
