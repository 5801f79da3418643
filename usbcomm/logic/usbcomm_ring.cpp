#include "usbcomm_ring.h"

#include <string.h>

void RingInit(USBCOMM_RING *Ring, uint8_t *Storage, uint32_t Size) {
    Ring->Base = Storage;
    Ring->Head = Storage;
    Ring->Tail = Storage;
    Ring->End = Storage + Size;
}

uint8_t *RingNext(const USBCOMM_RING *Ring, uint8_t *Position) {
    uint8_t *next = Position + 1;
    return next < Ring->End ? next : Ring->Base;
}

bool RingIsEmpty(const USBCOMM_RING *Ring) {
    return Ring->Head == Ring->Tail;
}

bool RingIsFull(const USBCOMM_RING *Ring) {
    return RingNext(Ring, Ring->Head) == Ring->Tail;
}

uint32_t RingCapacity(const USBCOMM_RING *Ring) {
    return (uint32_t)(Ring->End - Ring->Base);
}

uint32_t RingCount(const USBCOMM_RING *Ring) {
    if (Ring->Tail <= Ring->Head) {
        return (uint32_t)(Ring->Head - Ring->Tail);
    }
    return RingCapacity(Ring) - (uint32_t)(Ring->Tail - Ring->Head);
}

void RingReset(USBCOMM_RING *Ring) {
    Ring->Head = Ring->Base;
    Ring->Tail = Ring->Base;
}

bool RingPut(USBCOMM_RING *Ring, uint8_t Byte) {
    // A ring without storage has nowhere to put anything (and Head may not be dereferenced).
    if (Ring->End == Ring->Base || RingIsFull(Ring)) {
        return false;
    }
    *Ring->Head = Byte;
    Ring->Head = RingNext(Ring, Ring->Head);
    return true;
}

bool RingGet(USBCOMM_RING *Ring, uint8_t *Byte) {
    if (RingIsEmpty(Ring)) {
        return false;
    }
    *Byte = *Ring->Tail;
    Ring->Tail = RingNext(Ring, Ring->Tail);
    return true;
}

uint32_t RingFree(const USBCOMM_RING *Ring) {
    uint32_t capacity = RingCapacity(Ring);
    return capacity == 0 ? 0 : capacity - 1 - RingCount(Ring);
}

namespace {

// Of Count bytes that start at Position, how many lie before the end of the storage; the rest
// continue at its start.
uint32_t SpanBeforeEnd(const USBCOMM_RING *Ring, const uint8_t *Position, uint32_t Count) {
    uint32_t toEnd = (uint32_t)(Ring->End - Position);
    return Count < toEnd ? Count : toEnd;
}

// Position moved on by Count bytes (at most the storage size), wrapped.
uint8_t *Advanced(const USBCOMM_RING *Ring, uint8_t *Position, uint32_t Count) {
    uint32_t toEnd = (uint32_t)(Ring->End - Position);
    return Count < toEnd ? Position + Count : Ring->Base + (Count - toEnd);
}

} // namespace

uint32_t RingWrite(USBCOMM_RING *Ring, const uint8_t *Data, uint32_t Length) {
    uint32_t free = RingFree(Ring);
    uint32_t count = Length < free ? Length : free;
    if (count == 0) {
        return 0;
    }
    uint32_t first = SpanBeforeEnd(Ring, Ring->Head, count);
    memcpy(Ring->Head, Data, first);
    memcpy(Ring->Base, Data + first, count - first);
    Ring->Head = Advanced(Ring, Ring->Head, count);
    return count;
}

uint32_t RingRead(USBCOMM_RING *Ring, uint8_t *Out, uint32_t Length) {
    uint32_t held = RingCount(Ring);
    uint32_t count = Length < held ? Length : held;
    if (count == 0) {
        return 0;
    }
    uint32_t first = SpanBeforeEnd(Ring, Ring->Tail, count);
    memcpy(Out, Ring->Tail, first);
    memcpy(Out + first, Ring->Base, count - first);
    Ring->Tail = Advanced(Ring, Ring->Tail, count);
    return count;
}

uint32_t RingFillPercent(const USBCOMM_RING *Ring) {
    uint32_t capacity = RingCapacity(Ring);
    if (capacity == 0) {
        return 100;
    }
    return (uint32_t)((uint64_t)RingCount(Ring) * 100u / capacity);
}
