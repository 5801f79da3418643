// Fuzz target: configuration descriptors of any content through the driver's configuration
// selection, against a simulated device on the kernel stand-in that serves the same bytes.
//
// The first input byte picks the starting point: 0xFF takes the rest of the input as the
// configuration itself; any other value takes a built-in device's configuration and flips its
// bytes with the rest of the input (longer inputs append), so that well-formed shapes and their
// near misses are reached at once. Whatever the bytes, the selection must stay inside its
// buffers, end, and leave either a usable choice of pipes or nothing selected.
#include "kernel_api.h"

#include "vcom_device.h"
#include "vcomdev.h"
#include "vcomusb.h"

#include "../tests/test_bus_entry.h"

#include "usbbus/device_spec.h"
#include "usbbus/sim_device.h"
#include "winkernel/harness.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Tag of the target's own copy of each configuration ("Fuzz").
constexpr ULONG kCopyTag = (ULONG)'F' | ((ULONG)'u' << 8) | ((ULONG)'z' << 16) | ((ULONG)'z' << 24);

PSIMUSB_DEVICE g_usb; // the device the bus serves for the current input
PDEVICE_OBJECT g_lower;
PDEVICE_OBJECT g_port;

NTSTATUS BusDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
        g_usb != nullptr)
        return SimUsbInternalDeviceControl(g_usb, DeviceObject, Irp);
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

bool SetUpOnce() {
    wk::reset();
    wk::set_violation_echo(true);
    PDRIVER_OBJECT driver = nullptr;
    if (wk::load_driver("fuzzbus", vcomtest::OneRoutineBusEntry<BusDispatch>, &driver) != STATUS_SUCCESS)
        return false;
    if (IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_lower) != STATUS_SUCCESS)
        return false;
    if (IoCreateDevice(driver, sizeof(VCOM_DEVICE_EXTENSION), nullptr, FILE_DEVICE_SERIAL_PORT, 0, FALSE,
                       &g_port) != STATUS_SUCCESS)
        return false;
    g_lower->Flags &= ~DO_DEVICE_INITIALIZING;
    g_port->Flags &= ~DO_DEVICE_INITIALIZING;
    g_port->StackSize = static_cast<CCHAR>(g_lower->StackSize + 1);
    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(g_port);
    RtlZeroMemory(ext, sizeof(*ext));
    VCOMDEV_InitializeRecord(ext);
    ext->Self = g_port;
    ext->LowerDeviceObject = g_lower;
    return true;
}

std::vector<uint8_t> ConfigurationFrom(const uint8_t *data, size_t size) {
    if (size == 0)
        return {};
    std::vector<uint8_t> config;
    if (data[0] == 0xFF)
        return std::vector<uint8_t>(data + 1, data + size);
    const std::vector<usbsim::DeviceSpec> &builtins = usbsim::builtin_devices();
    config = usbsim::build_config_descriptor(builtins[data[0] % builtins.size()]);
    for (size_t i = 1; i < size; ++i) {
        if (i - 1 < config.size())
            config[i - 1] ^= data[i];
        else
            config.push_back(data[i]);
    }
    return config;
}

void Check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = SetUpOnce();
    Check(ready);
    std::vector<uint8_t> config = ConfigurationFrom(data, size);
    if (config.empty() || config.size() > 0xFFFF)
        return 0;

    std::vector<uint8_t> device = usbsim::build_device_descriptor(*usbsim::find_builtin("cdc"));
    SIMUSB_DEVICE_CONFIG cfg{};
    cfg.DeviceDescriptor = device.data();
    cfg.ConfigDescriptor = config.data();
    cfg.ConfigLength = static_cast<ULONG>(config.size());
    if (!NT_SUCCESS(SimUsbCreate(&cfg, &g_usb)))
        return 0;

    PVCOM_DEVICE_EXTENSION ext = VCOMDEV_Record(g_port);
    ext->DeviceFlags = DF_PRESENT;
    ext->Gone = 0;
    ext->SurpriseStopped = 0;
    ext->MaxPacketSize = 64;
    ext->BulkOutPacketSize = 0;

    // The driver's own copy, of exactly the bytes that arrived.
    ULONG received = static_cast<ULONG>(config.size());
    auto *copy =
        static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, received, kCopyTag));
    Check(copy != nullptr);
    RtlCopyMemory(copy, config.data(), received);
    if (VCOMUSB_BoundConfiguration(copy, received) != 0) {
        Check(copy->wTotalLength <= received);
        NTSTATUS status = VCOMUSB_SelectConfiguration(g_port, copy);
        Check(ext->LinkMode == VCOM_LINK_BULK_PAIR || ext->LinkMode == VCOM_LINK_NO_PIPES ||
              ext->LinkMode == VCOM_LINK_UNUSABLE);
        if (NT_SUCCESS(status) && ext->LinkMode == VCOM_LINK_BULK_PAIR) {
            PUSBD_PIPE_INFORMATION in = VCOMUSB_DataPipe(ext, ext->BulkInPipe);
            PUSBD_PIPE_INFORMATION out = VCOMUSB_DataPipe(ext, ext->BulkOutPipe);
            Check(in != nullptr && out != nullptr);
            Check(in->PipeType == UsbdPipeTypeBulk && (in->EndpointAddress & 0x80) != 0);
            Check(out->PipeType == UsbdPipeTypeBulk && (out->EndpointAddress & 0x80) == 0);
            Check(ext->BulkOutPacketSize != 0 && ext->MaxPacketSize >= ext->BulkOutPacketSize);
        } else if (!NT_SUCCESS(status)) {
            Check(ext->BulkInPipe == VCOM_NO_PIPE && ext->BulkOutPipe == VCOM_NO_PIPE);
            for (ULONG i = 0; i < VCOM_MAX_INTERFACES; ++i)
                Check(ext->InterfaceInfo[i] == nullptr);
            Check(!g_usb->Configured); // nothing left selected on the device
        }
        VCOMUSB_FreeInterfaceInfo(ext);
    }
    ExFreePoolWithTag(copy, kCopyTag);

    SimUsbSetPresent(g_usb, FALSE);
    SimUsbDestroy(g_usb);
    g_usb = nullptr;
    Check(wk::violation_count() == 0);
    Check(wk::pool_blocks(wk::pool_tag("eMxK")) == 0);
    return 0;
}
