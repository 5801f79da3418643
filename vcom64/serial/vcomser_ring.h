// The receive ring: bytes the handset sent that no reader has taken yet.
//
// Plain operations over a ring record (the storage, its size and limits, the two positions and
// the empty flag); the driver copies the device record's ring fields in and the positions back
// (vcomser_records.h). The caller holds ReadLock; nothing here calls the kernel.
// The ring never fills up completely: a block is stored only when it leaves at least one byte
// free, so Read == Write means empty.
#pragma once

#include "kernel_api.h"

typedef struct _VCOM_RX_RING {
    PUCHAR Storage;   // NULL before the device has a ring
    LONG Size;        // bytes of Storage
    LONG HighWater;   // a fill above this raises RX80FULL
    LONG AcceptLimit; // above this fill a received block is dropped unseen
    PUCHAR Read;      // the oldest waiting byte
    PUCHAR Write;     // where the next byte goes; one past the storage after a block filled it
    UCHAR Empty;
} VCOM_RX_RING;

// Bytes waiting in the ring.
ULONG VCOMSER_RingFill(const VCOM_RX_RING *Ring);

// Copies up to Need bytes from the ring to Dest and returns how many. Taking the last byte puts
// both positions back at the start of the storage and marks the ring empty.
ULONG VCOMSER_RingTake(VCOM_RX_RING *Ring, PUCHAR Dest, ULONG Need);

// What storing a received block did.
typedef struct _VCOM_RING_STORE {
    LONG FillBefore;  // fill level before the block
    ULONG Stored;     // bytes stored (0 or the whole block)
    BOOLEAN Refused;  // the ring was above its accept limit: the block was dropped unseen
    BOOLEAN Overrun;  // the block did not fit
    ULONG NotFitting; // bytes that did not fit (counted as buffer overrun errors)
} VCOM_RING_STORE;

// Appends a received block when it fits whole and the ring is not above AcceptLimit. A block
// that does not fit is not stored at all.
VCOM_RING_STORE VCOMSER_RingStore(VCOM_RX_RING *Ring, const UCHAR *Bytes, ULONG Count);

// Marks the error character after an overrun: the last byte in the ring becomes ErrorChar, so a
// reader sees where bytes went missing. Nothing happens on an empty ring.
VOID VCOMSER_RingMarkOverrun(VCOM_RX_RING *Ring, UCHAR ErrorChar);

// Whether the bytes waiting in the ring contain C.
BOOLEAN VCOMSER_RingContains(const VCOM_RX_RING *Ring, UCHAR C);

// Whether Count bytes contain C (compared as unsigned bytes).
BOOLEAN VCOMSER_BytesContain(const UCHAR *Bytes, ULONG Count, UCHAR C);

// Empties the ring: both positions at the start, Empty set.
VOID VCOMSER_RingReset(VCOM_RX_RING *Ring);

// Serial events a stored block raises under WaitMask: RXCHAR for stored bytes, RX80FULL when the
// fill crosses HighWater, RXFLAG when EventChar (0: none) is wanted and appears in the block
// (stored or not).
USHORT VCOMSER_ReceiveEvents(const VCOM_RX_RING *Ring, const VCOM_RING_STORE *Store, const UCHAR *Bytes,
                             ULONG Count, ULONG WaitMask, UCHAR EventChar);

// RXCHAR and RXFLAG as the bytes waiting in the ring give them under WaitMask (RXFLAG only with
// an event character).
USHORT VCOMSER_RingEvents(const VCOM_RX_RING *Ring, ULONG WaitMask, UCHAR EventChar);
