// Decides what the receive ring keeps: which received blocks are stored or dropped, what a reader
// takes, where an overrun is marked, and which receive events a stored block and the waiting bytes
// raise.
#include "vcomser_ring.h"

namespace {

constexpr USHORT kEventRxChar = 0x0001;
constexpr USHORT kEventRxFlag = 0x0002;
constexpr USHORT kEventRx80Full = 0x0400;

ULONG OffsetOf(const VCOM_RX_RING *Ring, const UCHAR *Position) {
    // A block that filled an empty ring exactly leaves RxWrite one past the storage; it stands
    // for the start when the next byte is written.
    ULONG offset = static_cast<ULONG>(Position - Ring->Storage);
    return offset >= static_cast<ULONG>(Ring->Size) ? offset - static_cast<ULONG>(Ring->Size) : offset;
}

VOID CopyIn(VCOM_RX_RING *Ring, ULONG Offset, const UCHAR *Bytes, ULONG Count) {
    ULONG size = static_cast<ULONG>(Ring->Size);
    ULONG first = Count < size - Offset ? Count : size - Offset;
    RtlCopyMemory(Ring->Storage + Offset, Bytes, first);
    if (Count > first)
        RtlCopyMemory(Ring->Storage, Bytes + first, Count - first);
}

} // namespace

ULONG VCOMSER_RingFill(const VCOM_RX_RING *Ring) {
    if (Ring->Storage == NULL)
        return 0;
    LONG fill = static_cast<LONG>(Ring->Write - Ring->Read);
    if (fill < 0)
        fill += Ring->Size;
    return static_cast<ULONG>(fill);
}

ULONG VCOMSER_RingTake(VCOM_RX_RING *Ring, PUCHAR Dest, ULONG Need) {
    ULONG fill = static_cast<ULONG>(VCOMSER_RingFill(Ring));
    ULONG n = Need < fill ? Need : fill;
    if (n == 0)
        return 0;
    ULONG size = static_cast<ULONG>(Ring->Size);
    ULONG offset = OffsetOf(Ring, Ring->Read);
    ULONG first = n < size - offset ? n : size - offset;
    RtlCopyMemory(Dest, Ring->Storage + offset, first);
    if (n > first)
        RtlCopyMemory(Dest + first, Ring->Storage, n - first);
    if (n == fill) {
        VCOMSER_RingReset(Ring);
        return n;
    }
    offset += n;
    if (offset >= size)
        offset -= size;
    Ring->Read = Ring->Storage + offset;
    return n;
}

VCOM_RING_STORE VCOMSER_RingStore(VCOM_RX_RING *Ring, const UCHAR *Bytes, ULONG Count) {
    VCOM_RING_STORE result = {};
    result.FillBefore = static_cast<LONG>(VCOMSER_RingFill(Ring));
    if (result.FillBefore > Ring->AcceptLimit) {
        result.Refused = TRUE;
        return result;
    }
    if (Count == 0)
        return result;
    ULONG size = static_cast<ULONG>(Ring->Size);
    if (Ring->Empty) {
        if (Count > size) {
            result.Overrun = TRUE; // larger than the whole ring: not counted as buffer overrun bytes
            return result;
        }
        RtlCopyMemory(Ring->Storage, Bytes, Count);
        Ring->Read = Ring->Storage;
        Ring->Write = Ring->Storage + Count;
        Ring->Empty = 0;
        result.Stored = Count;
        return result;
    }
    // One byte always stays free, or a full ring would read as empty.
    ULONG usable = size - static_cast<ULONG>(result.FillBefore);
    usable = usable > 0 ? usable - 1 : 0;
    if (Count > usable) {
        result.Overrun = TRUE;
        result.NotFitting = Count - usable;
        return result;
    }
    ULONG offset = OffsetOf(Ring, Ring->Write);
    CopyIn(Ring, offset, Bytes, Count);
    offset += Count;
    if (offset >= size)
        offset -= size;
    Ring->Write = Ring->Storage + offset;
    result.Stored = Count;
    return result;
}

VOID VCOMSER_RingMarkOverrun(VCOM_RX_RING *Ring, UCHAR ErrorChar) {
    if (Ring->Empty)
        return;
    ULONG offset = OffsetOf(Ring, Ring->Write);
    offset = offset == 0 ? static_cast<ULONG>(Ring->Size) - 1 : offset - 1;
    Ring->Storage[offset] = ErrorChar;
}

BOOLEAN VCOMSER_RingContains(const VCOM_RX_RING *Ring, UCHAR C) {
    ULONG fill = static_cast<ULONG>(VCOMSER_RingFill(Ring));
    ULONG size = static_cast<ULONG>(Ring->Size);
    ULONG offset = OffsetOf(Ring, Ring->Read);
    ULONG first = fill < size - offset ? fill : size - offset;
    return VCOMSER_BytesContain(Ring->Storage + offset, first, C) ||
           VCOMSER_BytesContain(Ring->Storage, fill - first, C);
}

BOOLEAN VCOMSER_BytesContain(const UCHAR *Bytes, ULONG Count, UCHAR C) {
    for (ULONG i = 0; i < Count; ++i)
        if (Bytes[i] == C)
            return TRUE;
    return FALSE;
}

VOID VCOMSER_RingReset(VCOM_RX_RING *Ring) {
    Ring->Empty = 1;
    Ring->Read = Ring->Storage;
    Ring->Write = Ring->Storage;
}

USHORT VCOMSER_ReceiveEvents(const VCOM_RX_RING *Ring, const VCOM_RING_STORE *Store, const UCHAR *Bytes,
                             ULONG Count, ULONG WaitMask, UCHAR EventChar) {
    USHORT events = 0;
    if (Store->Refused)
        return 0;
    if ((WaitMask & kEventRxFlag) && EventChar != 0 && VCOMSER_BytesContain(Bytes, Count, EventChar))
        events |= kEventRxFlag;
    if (Store->Stored > 0)
        events |= kEventRxChar;
    if (Store->FillBefore + static_cast<LONG>(Store->Stored) > Ring->HighWater)
        events |= kEventRx80Full;
    return events;
}

USHORT VCOMSER_RingEvents(const VCOM_RX_RING *Ring, ULONG WaitMask, UCHAR EventChar) {
    if (Ring->Empty || Ring->Storage == NULL)
        return 0;
    USHORT events = 0;
    if (WaitMask & SERIAL_EV_RXCHAR)
        events |= SERIAL_EV_RXCHAR;
    if ((WaitMask & SERIAL_EV_RXFLAG) && EventChar != 0) {
        const UCHAR *end = Ring->Storage + Ring->Size;
        // The waiting bytes run from the read position to the write position, wrapping at the end
        // of the ring when the write position is not ahead.
        const UCHAR *first_end = Ring->Read < Ring->Write ? Ring->Write : end;
        bool found = false;
        for (const UCHAR *p = Ring->Read; p < first_end && !found; p++)
            found = *p == EventChar;
        if (!(Ring->Read < Ring->Write)) {
            for (const UCHAR *p = Ring->Storage; p < Ring->Write && !found; p++)
                found = *p == EventChar;
        }
        if (found)
            events |= SERIAL_EV_RXFLAG;
    }
    return events;
}
