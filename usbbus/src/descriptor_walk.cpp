// Bounded descriptor walking; see descriptor_walk.h for the rules.
#include "usbbus/descriptor_walk.h"

namespace {

constexpr ULONG kConfigHeader = sizeof(USB_CONFIGURATION_DESCRIPTOR);
constexpr ULONG kInterfaceSize = sizeof(USB_INTERFACE_DESCRIPTOR);
constexpr ULONG kEndpointSize = sizeof(USB_ENDPOINT_DESCRIPTOR);

// Length of the descriptor at Offset when it lies wholly inside Length bytes and can be stepped
// over; 0 otherwise (the walk ends there).
ULONG StepAt(const UCHAR *Buffer, ULONG Length, ULONG Offset) {
    if (Offset >= Length || Length - Offset < 2) {
        return 0;
    }
    ULONG size = Buffer[Offset];
    if (size < 2 || size > Length - Offset) {
        return 0;
    }
    return size;
}

bool Matches(LONG criterion, UCHAR value) {
    return criterion == -1 || criterion == (LONG)value;
}

} // namespace

extern "C" ULONG UsbDescConfigLength(const UCHAR *Buffer, ULONG Capacity) {
    if (Buffer == nullptr || Capacity < kConfigHeader) {
        return 0;
    }
    if (Buffer[0] < kConfigHeader || Buffer[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return 0;
    }
    ULONG total = (ULONG)Buffer[2] | ((ULONG)Buffer[3] << 8);
    if (total < kConfigHeader) {
        return 0;
    }
    return total < Capacity ? total : Capacity;
}

extern "C" ULONG UsbDescFind(const UCHAR *Buffer, ULONG Length, ULONG Offset, LONG Type) {
    if (Buffer == nullptr) {
        return Length;
    }
    while (Offset < Length) {
        ULONG size = StepAt(Buffer, Length, Offset);
        if (size == 0) {
            return Length;
        }
        if (Type == -1 || Buffer[Offset + 1] == (UCHAR)Type) {
            return Offset;
        }
        Offset += size;
    }
    return Length;
}

extern "C" ULONG UsbDescFindInterface(const UCHAR *Buffer, ULONG Length, ULONG Offset, LONG InterfaceNumber,
                                      LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
                                      LONG InterfaceProtocol) {
    for (;;) {
        Offset = UsbDescFind(Buffer, Length, Offset, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (Offset >= Length) {
            return Length;
        }
        ULONG size = Buffer[Offset];
        if (size >= kInterfaceSize) {
            const UCHAR *d = Buffer + Offset;
            if (Matches(InterfaceNumber, d[2]) && Matches(AlternateSetting, d[3]) &&
                Matches(InterfaceClass, d[5]) && Matches(InterfaceSubClass, d[6]) &&
                Matches(InterfaceProtocol, d[7])) {
                return Offset;
            }
        }
        Offset += size;
    }
}

extern "C" ULONG UsbDescInterfaceEndpoints(const UCHAR *Buffer, ULONG Length, ULONG InterfaceOffset,
                                           ULONG *Offsets, ULONG MaxEndpoints, ULONG *Declared) {
    if (Declared != nullptr) {
        *Declared = 0;
    }
    ULONG size = StepAt(Buffer, Length, InterfaceOffset);
    if (Buffer == nullptr || size < kInterfaceSize ||
        Buffer[InterfaceOffset + 1] != USB_INTERFACE_DESCRIPTOR_TYPE) {
        return 0;
    }
    ULONG declared = Buffer[InterfaceOffset + 4];
    if (Declared != nullptr) {
        *Declared = declared;
    }
    ULONG found = 0;
    ULONG offset = InterfaceOffset + size;
    while (found < declared) {
        ULONG step = StepAt(Buffer, Length, offset);
        if (step == 0) {
            break;
        }
        UCHAR type = Buffer[offset + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            break;
        }
        if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && step >= kEndpointSize) {
            if (found < MaxEndpoints && Offsets != nullptr) {
                Offsets[found] = offset;
            }
            found++;
        }
        offset += step;
    }
    return found < MaxEndpoints ? found : MaxEndpoints;
}

extern "C" ULONG UsbDescFirstFault(const UCHAR *Buffer, ULONG Capacity) {
    if (Buffer == nullptr || Capacity < kConfigHeader) {
        return 0;
    }
    if (Buffer[0] < kConfigHeader || Buffer[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return 0;
    }
    ULONG total = (ULONG)Buffer[2] | ((ULONG)Buffer[3] << 8);
    if (total < Buffer[0] || total > Capacity) {
        return 2;
    }
    ULONG declaredInterfaces = Buffer[4];
    ULONG interfaces = 0; // distinct interface numbers seen (alternate setting 0 descriptors)
    ULONG lastInterface = 0;
    ULONG endpointsOwed = 0; // endpoint descriptors the current interface still declares
    ULONG offset = Buffer[0];
    while (offset < total) {
        ULONG step = StepAt(Buffer, total, offset);
        if (step == 0) {
            return offset;
        }
        UCHAR type = Buffer[offset + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (step < kInterfaceSize || endpointsOwed != 0) {
                return offset;
            }
            endpointsOwed = Buffer[offset + 4];
            if (Buffer[offset + 3] == 0) {
                interfaces++;
                if (interfaces > declaredInterfaces) {
                    return offset;
                }
            }
            lastInterface = offset;
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            if (step < kEndpointSize || endpointsOwed == 0) {
                return offset;
            }
            endpointsOwed--;
        } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE || type == USB_DEVICE_DESCRIPTOR_TYPE) {
            return offset;
        }
        offset += step;
    }
    if (endpointsOwed != 0) {
        return lastInterface;
    }
    return USBDESC_NO_FAULT;
}
