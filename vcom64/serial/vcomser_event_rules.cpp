// Decides the next event and line-state word, whether an update may complete the pending wait,
// which receive events the bytes in the ring raise, and with which status a wait request is refused.
#include "vcomser_event_rules.h"

VCOMSER_EVENT_STEP VCOMSER_NextEventState(USHORT Old, USHORT Value, USHORT Mask) {
    USHORT next = static_cast<USHORT>((Value & Mask) | (Old & ~Mask));
    next = static_cast<USHORT>((next & SERIAL_EV_DSR) ? (next | SERIAL_EV_CTS) : (next & ~SERIAL_EV_CTS));
    USHORT changes = static_cast<USHORT>((Old ^ next) & VCOM_EV_LINE_STATES);
    USHORT events = static_cast<USHORT>(changes | (next & VCOM_EV_PENDING_EVENTS));
    VCOMSER_EVENT_STEP step;
    step.State = static_cast<USHORT>(next & ~VCOM_EV_NEVER_KEPT);
    step.Events = static_cast<USHORT>(events & ~VCOM_EV_NEVER_KEPT);
    return step;
}

BOOLEAN VCOMSER_WaitMayComplete(USHORT Mask, ULONG WaitMask, USHORT Events) {
    return Mask == 0 || (WaitMask & Events) != 0;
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

NTSTATUS VCOMSER_WaitRequestStatus(const VCOM_DEVICE_EXTENSION *Ext, BOOLEAN HasBuffer, ULONG OutputLength) {
    if (Ext->SurpriseStopped)
        return STATUS_DELETE_PENDING;
    if (!HasBuffer)
        return STATUS_INVALID_PARAMETER;
    if (OutputLength < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    if (!VCOMDEV_IsRunning(Ext))
        return STATUS_DELETE_PENDING;
    return STATUS_SUCCESS;
}
