// The receive ring: bytes the handset sent that no reader has taken yet.
//
// Plain operations over the ring fields of the device record (RxRing, RxRead, RxWrite,
// RxEmpty, RxSize and the two marks; the receive events also read the wait mask and the event
// character). The caller holds ReadLock; nothing here calls the kernel.
// The ring never fills up completely: a block is stored only when it leaves at least one byte
// free, so RxRead == RxWrite means empty.
#pragma once

#include "vcom_device.h"

// Bytes waiting in the receive ring (the caller holds ReadLock).
ULONG VCOMSER_RingFill(const VCOM_DEVICE_EXTENSION *Ext);

// Copies up to Need bytes from the ring to Dest and returns how many. Taking the last byte puts
// both positions back at the start of the storage and marks the ring empty.
ULONG VCOMSER_RingTake(PVCOM_DEVICE_EXTENSION Ext, PUCHAR Dest, ULONG Need);

// What storing a received block did.
typedef struct _VCOM_RING_STORE {
    LONG FillBefore;  // fill level before the block
    ULONG Stored;     // bytes stored (0 or the whole block)
    BOOLEAN Refused;  // the ring was above its accept limit: the block was dropped unseen
    BOOLEAN Overrun;  // the block did not fit
    ULONG NotFitting; // bytes that did not fit (counted as buffer overrun errors)
} VCOM_RING_STORE;

// Appends a received block when it fits whole and the ring is not above RxAcceptLimit. A block
// that does not fit is not stored at all. Records nothing else in the device record.
VCOM_RING_STORE VCOMSER_RingStore(PVCOM_DEVICE_EXTENSION Ext, const UCHAR *Bytes, ULONG Count);

// Marks the error character after an overrun: the last byte in the ring becomes ErrorChar, so a
// reader sees where bytes went missing. Nothing happens on an empty ring.
VOID VCOMSER_RingMarkOverrun(PVCOM_DEVICE_EXTENSION Ext, UCHAR ErrorChar);

// Whether the bytes waiting in the ring contain C.
BOOLEAN VCOMSER_RingContains(const VCOM_DEVICE_EXTENSION *Ext, UCHAR C);

// Whether Count bytes contain C (compared as unsigned bytes).
BOOLEAN VCOMSER_BytesContain(const UCHAR *Bytes, ULONG Count, UCHAR C);

// Empties the ring: both positions at the start, RxEmpty set.
VOID VCOMSER_RingReset(PVCOM_DEVICE_EXTENSION Ext);

// Serial events a stored block raises: RXCHAR for stored bytes, RX80FULL when the fill crosses
// RxHighWater, RXFLAG when the event character is wanted and appears in the block (stored or not).
USHORT VCOMSER_ReceiveEvents(const VCOM_DEVICE_EXTENSION *Ext, const VCOM_RING_STORE *Store,
                             const UCHAR *Bytes, ULONG Count);

// RXCHAR and RXFLAG as the bytes waiting in the receive ring give them under the wait mask
// (RXFLAG only with an event character). The caller holds ReadLock.
USHORT VCOMSER_RingEvents(const VCOM_DEVICE_EXTENSION *Ext);
