// The receive ring: bytes from the bulk IN pipe wait here until read requests take them.
//
// One position always stays free, so that Head == Tail means empty without a separate count:
// a ring over N bytes of storage holds at most N - 1 bytes. The operations take no lock; the
// caller holds the device's lock (reception, the read service and the purge all do).
#pragma once

#include <stdint.h>

typedef struct _USBCOMM_RING {
    uint8_t *Base; // first byte of the storage
    uint8_t *Head; // where the next stored byte goes
    uint8_t *Tail; // where the next byte is taken
    uint8_t *End;  // one past the last byte of the storage
} USBCOMM_RING, *PUSBCOMM_RING;

void RingInit(USBCOMM_RING *Ring, uint8_t *Storage, uint32_t Size);
uint8_t *RingNext(const USBCOMM_RING *Ring, uint8_t *Position);
bool RingIsEmpty(const USBCOMM_RING *Ring);
bool RingIsFull(const USBCOMM_RING *Ring);
// The storage size, not the usable size (which is one less).
uint32_t RingCapacity(const USBCOMM_RING *Ring);
uint32_t RingCount(const USBCOMM_RING *Ring);
void RingReset(USBCOMM_RING *Ring);
// FALSE and no change when full.
bool RingPut(USBCOMM_RING *Ring, uint8_t Byte);
// FALSE and no change when empty.
bool RingGet(USBCOMM_RING *Ring, uint8_t *Byte);
// Bytes that can still be stored (the usable size less the count; 0 without storage).
uint32_t RingFree(const USBCOMM_RING *Ring);
// Stores the first bytes of Data, as many as fit (at most Length), in order, and returns how many:
// the block copies of RingPut, the wrap taken once.
uint32_t RingWrite(USBCOMM_RING *Ring, const uint8_t *Data, uint32_t Length);
// Takes up to Length bytes, oldest first, into Out and returns how many: the block copies of
// RingGet, the wrap taken once.
uint32_t RingRead(USBCOMM_RING *Ring, uint8_t *Out, uint32_t Length);

// How full the ring is, in percent of its storage (count x 100 / capacity, integer division).
// Computed in 64 bits so that rings above 42 MB do not wrap the product; a ring without
// storage counts as full.
uint32_t RingFillPercent(const USBCOMM_RING *Ring);
