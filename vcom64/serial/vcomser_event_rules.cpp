// Decides the next event and line-state word, whether an update may complete the pending wait,
// and with which status a wait request is refused.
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

NTSTATUS VCOMSER_WaitRequestStatus(BOOLEAN SurpriseStopped, BOOLEAN Running, BOOLEAN HasBuffer,
                                   ULONG OutputLength) {
    if (SurpriseStopped)
        return STATUS_DELETE_PENDING;
    if (!HasBuffer)
        return STATUS_INVALID_PARAMETER;
    if (OutputLength < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    if (!Running)
        return STATUS_DELETE_PENDING;
    return STATUS_SUCCESS;
}
