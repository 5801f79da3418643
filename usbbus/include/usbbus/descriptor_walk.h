// Bounded walking of USB configuration descriptors.
//
// Every routine here takes the buffer and its length and never reads a byte outside it, whatever
// the descriptor bytes claim: a descriptor whose length byte is 0 or 1 ends the walk (it cannot be
// stepped over), one that runs past the end of the buffer ends it too, and an interface or
// endpoint descriptor shorter than its layout is not taken for one. The USBD library routines and
// the bus driver's select-configuration both sit on these.
//
// Plain code over the platform's types, no library beyond the kernel's: it builds into a real
// bus-driver image as well.
#ifndef USBBUS_DESCRIPTOR_WALK_H
#define USBBUS_DESCRIPTOR_WALK_H

#include "usb_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// The bytes of a configuration descriptor held in a buffer of Capacity bytes: wTotalLength, cut to
// Capacity. 0 when the buffer cannot hold the 9-byte header or the header says otherwise.
ULONG UsbDescConfigLength(const UCHAR *Buffer, ULONG Capacity);

// Offset of the first descriptor at or after Offset whose type is Type (-1: any), within Length
// bytes; Length when there is none (the walk ended).
ULONG UsbDescFind(const UCHAR *Buffer, ULONG Length, ULONG Offset, LONG Type);

// Offset of the first interface descriptor at or after Offset matching every criterion that is
// not -1; Length when none does.
ULONG UsbDescFindInterface(const UCHAR *Buffer, ULONG Length, ULONG Offset, LONG InterfaceNumber,
                           LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
                           LONG InterfaceProtocol);

// The endpoints of the interface descriptor at InterfaceOffset: up to MaxEndpoints offsets of the
// endpoint descriptors that follow it before the next interface descriptor. Returns how many were
// found; *Declared receives the interface's bNumEndpoints (both 0 when InterfaceOffset is not an
// interface descriptor).
ULONG UsbDescInterfaceEndpoints(const UCHAR *Buffer, ULONG Length, ULONG InterfaceOffset, ULONG *Offsets,
                                ULONG MaxEndpoints, ULONG *Declared);

// Where a configuration first breaks the rules (a length of 0 or 1, a descriptor past the end, a
// short interface or endpoint descriptor, a total beyond the buffer, fewer endpoint descriptors
// than declared, more interfaces than declared); USBDESC_NO_FAULT when it is well formed.
#define USBDESC_NO_FAULT 0xFFFFFFFFu
ULONG UsbDescFirstFault(const UCHAR *Buffer, ULONG Capacity);

#ifdef __cplusplus
}
#endif

#endif // USBBUS_DESCRIPTOR_WALK_H
