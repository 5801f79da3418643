// A USB client as a function driver would be one, for tests of the bus: URBs built with the
// platform's macros and sent in IRPs to the PDO, synchronously or with a completion routine.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "usbbus/descriptor_walk.h"

namespace usbtest {

// One request sent with its own IRP and completion routine; the IRP is freed with the record.
struct Pending {
    // Stays null until start() allocates it. The record owns it from then on.
    PIRP irp = nullptr;
    URB urb{};
    std::vector<UCHAR> buffer;
    KEVENT done;
    NTSTATUS dispatch = STATUS_PENDING; // what IoCallDriver returned

    // The completion routine keeps the I/O manager from finishing with the IRP, so it is freed
    // here. Destroy the record only after done is set: the URB, the data buffer and the event all
    // live inside it.
    ~Pending() {
        if (irp != nullptr) {
            IoFreeIrp(irp);
        }
    }
    bool wait(ULONG ms) {
        LARGE_INTEGER timeout;
        // A negative timeout is relative and counts 100 ns units, so 50 ms becomes -500000.
        timeout.QuadPart = -(LONGLONG)ms * 10000;
        return KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
    }
    NTSTATUS status() const { return irp->IoStatus.Status; }
    USBD_STATUS usbd() const { return urb.UrbHeader.Status; }
    // Also serves vendor_async(), because the control request structure keeps TransferBufferLength
    // at the same offset as the bulk one. Read it after completion; before that it is still the
    // length asked for.
    ULONG moved() const { return urb.UrbBulkOrInterruptTransfer.TransferBufferLength; }
    std::vector<UCHAR> data() const { return std::vector<UCHAR>(buffer.begin(), buffer.begin() + moved()); }
    // True means a cancel routine was called, not that the IRP has completed, so wait() is still
    // needed before the record goes away.
    bool cancel() { return IoCancelIrp(irp) != FALSE; }
};

class UsbClient {
  public:
    explicit UsbClient(PDEVICE_OBJECT pdo) : pdo_(pdo) {}

    // Sends the URB in an IRP of its own and waits for it; the IRP's final status.
    NTSTATUS submit(PURB urb) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoAllocateIrp(pdo_->StackSize, FALSE);
        if (irp == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb;
        // The three TRUE values run Signal on success, error and cancel alike, so the wait below
        // ends however the request finishes.
        IoSetCompletionRoutine(irp, Signal, &event, TRUE, TRUE, TRUE);
        if (IoCallDriver(pdo_, irp) == STATUS_PENDING) {
            // Waits without a timeout because the event is on this stack and the URB belongs to
            // the caller; returning earlier would leave the driver with dangling pointers.
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        NTSTATUS status = irp->IoStatus.Status;
        IoFreeIrp(irp);
        return status;
    }

    // Sends p->urb with a completion routine; returns at once.
    void start(Pending *p) {
        // Must come before IoCallDriver, since the completion routine may set the event before
        // that call returns.
        KeInitializeEvent(&p->done, NotificationEvent, FALSE);
        p->irp = IoAllocateIrp(pdo_->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(p->irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &p->urb;
        // The record's own address is the context, so it must not move while the request is in
        // flight. Moving the unique_ptr that holds it is fine.
        IoSetCompletionRoutine(p->irp, Completed, p, TRUE, TRUE, TRUE);
        p->dispatch = IoCallDriver(pdo_, p->irp);
    }

    // With data given, length bytes are copied from it, so the caller's array may go once this
    // returns. Without data the buffer starts as zeros.
    std::unique_ptr<Pending> bulk(USBD_PIPE_HANDLE pipe, bool in, ULONG length, const UCHAR *data = nullptr,
                                  ULONG flags = USBD_SHORT_TRANSFER_OK) {
        auto p = std::make_unique<Pending>();
        p->buffer.assign(length, 0);
        if (data != nullptr) {
            std::copy(data, data + length, p->buffer.begin());
        }
        UsbBuildInterruptOrBulkTransferRequest(&p->urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                               length == 0 ? nullptr : p->buffer.data(), nullptr, length,
                                               (in ? USBD_TRANSFER_DIRECTION_IN : 0) | flags, nullptr);
        start(p.get());
        return p;
    }

    // Takes no data to send, so an OUT request with a length carries zeros.
    std::unique_ptr<Pending> vendor_async(USHORT function, bool in, UCHAR request, USHORT value, USHORT index,
                                          ULONG length) {
        auto p = std::make_unique<Pending>();
        p->buffer.assign(length, 0);
        UsbBuildVendorRequest(&p->urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              in ? USBD_TRANSFER_DIRECTION_IN : 0, 0, request, value, index,
                              length == 0 ? nullptr : p->buffer.data(), nullptr, length, nullptr);
        start(p.get());
        return p;
    }

    NTSTATUS get_descriptor(UCHAR type, UCHAR index, USHORT language, ULONG length, std::vector<UCHAR> *out,
                            USBD_STATUS *usbd = nullptr) {
        URB urb{};
        out->assign(length, 0);
        UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index,
                                     language, out->data(), nullptr, length, nullptr);
        NTSTATUS status = submit(&urb);
        // Cuts the buffer to the count left in the URB: if 255 bytes are asked for and 18 arrive,
        // out ends with 18. This happens on failure too, so check the status as well as the size.
        out->resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
        if (usbd != nullptr) {
            *usbd = urb.UrbHeader.Status;
        }
        return status;
    }

    // Reads the configuration descriptor and selects it with every interface, an alternate
    // setting with endpoints taking the place of the setting before it; pipes by endpoint address.
    NTSTATUS configure(USBD_STATUS *usbd = nullptr) {
        std::vector<UCHAR> head;
        NTSTATUS status = get_descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9, &head);
        if (!NT_SUCCESS(status) || head.size() < 9) {
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
        // The total length is little-endian in bytes 2 and 3: 0x2E and 0x01 give 0x012E, or 302
        // bytes.
        ULONG total = head[2] | (head[3] << 8);
        if (total < 9) {
            return STATUS_UNSUCCESSFUL; // no room even for the header it claims to have
        }
        status = get_descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, total, &config);
        config.resize(total); // the buffer the client allocated, filled as far as the device gave
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return select(usbd);
    }

    // Works from config as it stands, so it needs a descriptor there already and can be repeated
    // without reading the device again.
    NTSTATUS select(USBD_STATUS *usbd = nullptr) {
        auto cd = (PUSB_CONFIGURATION_DESCRIPTOR)config.data();
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        PVOID start = cd;
        // Each -1 means no filter, so the search returns the next interface descriptor of whatever
        // kind, and null at the end.
        while (PUSB_INTERFACE_DESCRIPTOR i =
                   USBD_ParseConfigurationDescriptorEx(cd, start, -1, -1, -1, -1, -1)) {
            // Relies on alternates following their own interface. If setting 0 has no endpoints
            // and setting 1 has two, the entry for setting 0 is changed to setting 1; a later
            // setting 2 with endpoints would replace it in turn.
            if (i->bAlternateSetting != 0 && i->bNumEndpoints > 0 && !list.empty()) {
                list.back().InterfaceDescriptor = i;
            } else {
                list.push_back({i, nullptr});
            }
            start = (PUCHAR)i + i->bLength;
        }
        // The null descriptor marks the end of the list for USBD_CreateConfigurationRequestEx.
        list.push_back({nullptr, nullptr});
        // Also points each entry's Interface into the new URB, so those pointers last only until
        // ExFreePool below.
        PURB urb = USBD_CreateConfigurationRequestEx(cd, list.data());
        if (urb == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NTSTATUS status = submit(urb);
        if (usbd != nullptr) {
            *usbd = urb->UrbHeader.Status;
        }
        // Cleared even when the request failed, so that pipe() does not return handles from an
        // earlier selection.
        pipes.clear();
        interfaces.clear();
        if (NT_SUCCESS(status)) {
            configuration = urb->UrbSelectConfiguration.ConfigurationHandle;
            for (const USBD_INTERFACE_LIST_ENTRY &e : list) {
                if (e.Interface == nullptr) {
                    continue;
                }
                // Only the bytes the block has: one without pipes is shorter than the record.
                USBD_INTERFACE_INFORMATION copy{};
                std::memcpy(&copy, e.Interface, std::min<size_t>(e.Interface->Length, sizeof copy));
                interfaces.push_back(copy);
                for (ULONG p = 0; p < e.Interface->NumberOfPipes; p++) {
                    // Taken from the full block in the URB, as the copy has room for one pipe
                    // only. The address includes the direction bit, so 0x81 and 0x01 are separate
                    // keys.
                    pipes[e.Interface->Pipes[p].EndpointAddress] = e.Interface->Pipes[p];
                }
            }
        }
        ExFreePool(urb);
        return status;
    }

    // A null descriptor asks for the unconfigured state. The pipes, interfaces and configuration
    // members are left alone, so pipe() still returns the old handles.
    NTSTATUS unconfigure() {
        URB urb{};
        UsbBuildSelectConfigurationRequest(&urb, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
        return submit(&urb);
    }

    // The size of data sets the transfer length in both directions, so size it before an IN
    // request. On return it is cut to the count in the URB.
    NTSTATUS vendor(USHORT function, bool in, UCHAR request, USHORT value, USHORT index,
                    std::vector<UCHAR> *data, USBD_STATUS *usbd = nullptr) {
        URB urb{};
        UsbBuildVendorRequest(&urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              in ? USBD_TRANSFER_DIRECTION_IN : 0, 0, request, value, index,
                              data->empty() ? nullptr : data->data(), nullptr, (ULONG)data->size(), nullptr);
        NTSTATUS status = submit(&urb);
        data->resize(urb.UrbControlVendorClassRequest.TransferBufferLength);
        if (usbd != nullptr) {
            *usbd = urb.UrbHeader.Status;
        }
        return status;
    }

    NTSTATUS feature(USHORT function, USHORT selector, USHORT index) {
        URB urb{};
        UsbBuildFeatureRequest(&urb, function, selector, index, nullptr);
        return submit(&urb);
    }

    NTSTATUS pipe_request(USHORT function, USBD_PIPE_HANDLE pipe, USBD_STATUS *usbd = nullptr) {
        URB urb{};
        // The header is filled by hand here, and the zeroed URB covers the remaining fields.
        urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
        urb.UrbHeader.Function = function;
        urb.UrbPipeRequest.PipeHandle = pipe;
        NTSTATUS status = submit(&urb);
        if (usbd != nullptr) {
            *usbd = urb.UrbHeader.Status;
        }
        return status;
    }

    // Returns null for an address that the last selection did not provide.
    USBD_PIPE_HANDLE pipe(UCHAR address) const {
        auto it = pipes.find(address);
        return it == pipes.end() ? nullptr : it->second.PipeHandle;
    }

    std::vector<UCHAR> config;
    std::map<UCHAR, USBD_PIPE_INFORMATION> pipes;
    std::vector<USBD_INTERFACE_INFORMATION> interfaces; // first pipe only, for class and handle checks
    USBD_CONFIGURATION_HANDLE configuration = nullptr;

  private:
    static NTSTATUS NTAPI Signal(PDEVICE_OBJECT, PIRP, PVOID context) {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        // Stops completion processing here, leaving the IRP for submit() to read and free.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    static NTSTATUS NTAPI Completed(PDEVICE_OBJECT, PIRP, PVOID context) {
        // Once the event is set, the waiting thread may destroy the record, so nothing after this
        // may touch it or the IRP.
        KeSetEvent(&static_cast<Pending *>(context)->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT pdo_;
};

} // namespace usbtest
