// Decides what the receive ring keeps: which received blocks are stored or dropped, what a reader
// takes, where an overrun is marked, and which receive events a stored block and the waiting bytes
// raise.
#include "vcomser_ring.h"

namespace {

constexpr USHORT kEventRxChar = 0x0001;
constexpr USHORT kEventRxFlag = 0x0002;
constexpr USHORT kEventRx80Full = 0x0400;

ULONG OffsetOf(const VCOM_DEVICE_EXTENSION *Ext, const UCHAR *Position) {
    // A block that filled an empty ring exactly leaves RxWrite one past the storage; it stands
    // for the start when the next byte is written.
    ULONG offset = static_cast<ULONG>(Position - Ext->RxRing);
    return offset >= static_cast<ULONG>(Ext->RxSize) ? offset - static_cast<ULONG>(Ext->RxSize) : offset;
}

VOID CopyIn(PVCOM_DEVICE_EXTENSION Ext, ULONG Offset, const UCHAR *Bytes, ULONG Count) {
    ULONG size = static_cast<ULONG>(Ext->RxSize);
    ULONG first = Count < size - Offset ? Count : size - Offset;
    RtlCopyMemory(Ext->RxRing + Offset, Bytes, first);
    if (Count > first)
        RtlCopyMemory(Ext->RxRing, Bytes + first, Count - first);
}

} // namespace

ULONG VCOMSER_RingFill(const VCOM_DEVICE_EXTENSION *Ext) {
    if (Ext->RxRing == NULL)
        return 0;
    LONG fill = static_cast<LONG>(Ext->RxWrite - Ext->RxRead);
    if (fill < 0)
        fill += Ext->RxSize;
    return static_cast<ULONG>(fill);
}

ULONG VCOMSER_RingTake(PVCOM_DEVICE_EXTENSION Ext, PUCHAR Dest, ULONG Need) {
    ULONG fill = static_cast<ULONG>(VCOMSER_RingFill(Ext));
    ULONG n = Need < fill ? Need : fill;
    if (n == 0)
        return 0;
    ULONG size = static_cast<ULONG>(Ext->RxSize);
    ULONG offset = OffsetOf(Ext, Ext->RxRead);
    ULONG first = n < size - offset ? n : size - offset;
    RtlCopyMemory(Dest, Ext->RxRing + offset, first);
    if (n > first)
        RtlCopyMemory(Dest + first, Ext->RxRing, n - first);
    if (n == fill) {
        VCOMSER_RingReset(Ext);
        return n;
    }
    offset += n;
    if (offset >= size)
        offset -= size;
    Ext->RxRead = Ext->RxRing + offset;
    return n;
}

VCOM_RING_STORE VCOMSER_RingStore(PVCOM_DEVICE_EXTENSION Ext, const UCHAR *Bytes, ULONG Count) {
    VCOM_RING_STORE result = {};
    result.FillBefore = static_cast<LONG>(VCOMSER_RingFill(Ext));
    if (result.FillBefore > Ext->RxAcceptLimit) {
        result.Refused = TRUE;
        return result;
    }
    if (Count == 0)
        return result;
    ULONG size = static_cast<ULONG>(Ext->RxSize);
    if (Ext->RxEmpty) {
        if (Count > size) {
            result.Overrun = TRUE; // larger than the whole ring: not counted as buffer overrun bytes
            return result;
        }
        RtlCopyMemory(Ext->RxRing, Bytes, Count);
        Ext->RxRead = Ext->RxRing;
        Ext->RxWrite = Ext->RxRing + Count;
        Ext->RxEmpty = 0;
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
    ULONG offset = OffsetOf(Ext, Ext->RxWrite);
    CopyIn(Ext, offset, Bytes, Count);
    offset += Count;
    if (offset >= size)
        offset -= size;
    Ext->RxWrite = Ext->RxRing + offset;
    result.Stored = Count;
    return result;
}

VOID VCOMSER_RingMarkOverrun(PVCOM_DEVICE_EXTENSION Ext, UCHAR ErrorChar) {
    if (Ext->RxEmpty)
        return;
    ULONG offset = OffsetOf(Ext, Ext->RxWrite);
    offset = offset == 0 ? static_cast<ULONG>(Ext->RxSize) - 1 : offset - 1;
    Ext->RxRing[offset] = ErrorChar;
}

BOOLEAN VCOMSER_RingContains(const VCOM_DEVICE_EXTENSION *Ext, UCHAR C) {
    ULONG fill = static_cast<ULONG>(VCOMSER_RingFill(Ext));
    ULONG size = static_cast<ULONG>(Ext->RxSize);
    ULONG offset = OffsetOf(Ext, Ext->RxRead);
    ULONG first = fill < size - offset ? fill : size - offset;
    return VCOMSER_BytesContain(Ext->RxRing + offset, first, C) ||
           VCOMSER_BytesContain(Ext->RxRing, fill - first, C);
}

BOOLEAN VCOMSER_BytesContain(const UCHAR *Bytes, ULONG Count, UCHAR C) {
    for (ULONG i = 0; i < Count; ++i)
        if (Bytes[i] == C)
            return TRUE;
    return FALSE;
}

VOID VCOMSER_RingReset(PVCOM_DEVICE_EXTENSION Ext) {
    Ext->RxEmpty = 1;
    Ext->RxRead = Ext->RxRing;
    Ext->RxWrite = Ext->RxRing;
}

USHORT VCOMSER_ReceiveEvents(const VCOM_DEVICE_EXTENSION *Ext, const VCOM_RING_STORE *Store,
                             const UCHAR *Bytes, ULONG Count) {
    USHORT events = 0;
    if (Store->Refused)
        return 0;
    if ((Ext->WaitMask & kEventRxFlag) && Ext->SpecialChars != NULL && Ext->SpecialChars->EventChar != 0 &&
        VCOMSER_BytesContain(Bytes, Count, Ext->SpecialChars->EventChar))
        events |= kEventRxFlag;
    if (Store->Stored > 0)
        events |= kEventRxChar;
    if (Store->FillBefore + static_cast<LONG>(Store->Stored) > Ext->RxHighWater)
        events |= kEventRx80Full;
    return events;
}

USHORT VCOMSER_RingEvents(const VCOM_DEVICE_EXTENSION *Ext) {
    if (Ext->RxEmpty || Ext->RxRing == NULL)
        return 0;
    USHORT events = 0;
    if (Ext->WaitMask & SERIAL_EV_RXCHAR)
        events |= SERIAL_EV_RXCHAR;
    UCHAR flag = Ext->SpecialChars != NULL ? Ext->SpecialChars->EventChar : 0;
    if ((Ext->WaitMask & SERIAL_EV_RXFLAG) && flag != 0) {
        const UCHAR *end = Ext->RxRing + Ext->RxSize;
        // The waiting bytes run from the read position to the write position, wrapping at the end
        // of the ring when the write position is not ahead.
        const UCHAR *first_end = Ext->RxRead < Ext->RxWrite ? Ext->RxWrite : end;
        bool found = false;
        for (const UCHAR *p = Ext->RxRead; p < first_end && !found; p++)
            found = *p == flag;
        if (!(Ext->RxRead < Ext->RxWrite)) {
            for (const UCHAR *p = Ext->RxRing; p < Ext->RxWrite && !found; p++)
                found = *p == flag;
        }
        if (found)
            events |= SERIAL_EV_RXFLAG;
    }
    return events;
}
