// Fuzz target: configuration descriptors of any content through the descriptor helpers.
//
// Each input is copied into a heap block of exactly its size, so that the address sanitizer
// reports any read past it. The bounded helpers walk the input itself; the USBD routines, whose
// contract is that the buffer holds wTotalLength bytes, get a block of exactly that length.
// Pool comes from the C heap here, for the same reason.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "usbbus/descriptor_walk.h"

extern "C" PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    (void)PoolType;
    (void)Tag;
    return std::malloc(NumberOfBytes == 0 ? 1 : NumberOfBytes);
}
extern "C" VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
    (void)Tag;
    std::free(P);
}
extern "C" VOID NTAPI ExFreePool(PVOID P) {
    std::free(P);
}

namespace {

volatile ULONG g_sink; // keeps the reads from being optimised away

void WalkBounded(const UCHAR *buf, ULONG size) {
    g_sink = UsbDescConfigLength(buf, size);
    g_sink = UsbDescFirstFault(buf, size);
    for (ULONG at = UsbDescFind(buf, size, 0, -1); at < size; at = UsbDescFind(buf, size, at + buf[at], -1)) {
        g_sink = g_sink + buf[at + 1];
    }
    ULONG at = UsbDescFindInterface(buf, size, 0, -1, -1, -1, -1, -1);
    while (at < size) {
        ULONG endpoints[32];
        ULONG declared = 0;
        ULONG found = UsbDescInterfaceEndpoints(buf, size, at, endpoints, 32, &declared);
        for (ULONG i = 0; i < found; i++) {
            g_sink = g_sink + buf[endpoints[i] + 2] + buf[endpoints[i] + 6];
        }
        at = UsbDescFindInterface(buf, size, at + buf[at], -1, -1, -1, -1, -1);
    }
    PUSB_COMMON_DESCRIPTOR d =
        USBD_ParseDescriptors((PVOID)buf, size, (PVOID)buf, USB_ENDPOINT_DESCRIPTOR_TYPE);
    while (d != nullptr) {
        g_sink = g_sink + d->bLength;
        d = USBD_ParseDescriptors((PVOID)buf, size, (PUCHAR)d + d->bLength, USB_ENDPOINT_DESCRIPTOR_TYPE);
    }
    PUCHAR offset = nullptr;
    g_sink =
        (ULONG)USBD_ValidateConfigurationDescriptor((PUSB_CONFIGURATION_DESCRIPTOR)buf, size, 3, &offset, 0);
}

// As a client driver does: every interface descriptor into a list, then a select URB from it.
void SelectLikeAClient(PUSB_CONFIGURATION_DESCRIPTOR cd) {
    USBD_INTERFACE_LIST_ENTRY list[33];
    ULONG count = 0;
    PVOID start = cd;
    while (count < 32) {
        PUSB_INTERFACE_DESCRIPTOR i = USBD_ParseConfigurationDescriptorEx(cd, start, -1, -1, -1, -1, -1);
        if (i == nullptr) {
            break;
        }
        list[count].InterfaceDescriptor = i;
        list[count].Interface = nullptr;
        count++;
        start = (PUCHAR)i + i->bLength;
    }
    list[count].InterfaceDescriptor = nullptr;
    list[count].Interface = nullptr;
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
    if (urb == nullptr) {
        return;
    }
    PUCHAR end = (PUCHAR)urb + urb->UrbHeader.Length;
    for (ULONG i = 0; i < count; i++) {
        PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
        if ((PUCHAR)info < (PUCHAR)urb || (PUCHAR)info + info->Length > end) {
            std::abort(); // an interface block outside the URB it belongs to
        }
        for (ULONG p = 0; p < info->NumberOfPipes; p++) {
            g_sink = g_sink + info->Pipes[p].MaximumTransferSize;
        }
    }
    ExFreePool(urb);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x10000) {
        return 0;
    }
    UCHAR *heap = size == 0 ? nullptr : static_cast<UCHAR *>(std::malloc(size));
    if (heap != nullptr) {
        std::memcpy(heap, data, size);
    }
    WalkBounded(heap, (ULONG)size);
    std::free(heap);

    if (size >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        ULONG total = (ULONG)data[2] | ((ULONG)data[3] << 8);
        if (total >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
            // The contract of the USBD routines: a buffer of wTotalLength bytes, filled as far as
            // the device gave bytes.
            UCHAR *block = static_cast<UCHAR *>(std::calloc(total, 1));
            std::memcpy(block, data, size < total ? size : total);
            SelectLikeAClient((PUSB_CONFIGURATION_DESCRIPTOR)block);
            std::free(block);
        }
    }
    return 0;
}
