// Decides the port's reported settings: the read time-out mode, the line coding kept and its
// defaults, which handshake settings are accepted, and the properties and status replies.
#include "vcomser_settings.h"

namespace {

constexpr ULONG kMax = 0xFFFFFFFF;

} // namespace

UCHAR VCOMSER_ReadModeOf(const SERIAL_TIMEOUTS *Timeouts) {
    ULONG interval = Timeouts->ReadIntervalTimeout;
    ULONG multiplier = Timeouts->ReadTotalTimeoutMultiplier;
    ULONG constant = Timeouts->ReadTotalTimeoutConstant;
    bool noTotals = multiplier == 0 && constant == 0;
    bool aTotalIsMax = multiplier == kMax || constant == kMax;
    if (interval == 0) {
        if (noTotals)
            return VCOM_READ_MODE_NONE;
        return aTotalIsMax ? VCOM_READ_MODE_TOTAL_MAX : VCOM_READ_MODE_TOTAL;
    }
    if (interval == kMax) {
        if (noTotals)
            return VCOM_READ_MODE_AT_ONCE;
        if (multiplier == kMax)
            return (constant == 0 || constant == kMax) ? VCOM_READ_MODE_FIRST_BYTE_MAX
                                                       : VCOM_READ_MODE_FIRST_BYTE;
        return constant == kMax ? VCOM_READ_MODE_MAX_CONSTANT_MAX : VCOM_READ_MODE_MAX_TOTAL;
    }
    if (noTotals)
        return VCOM_READ_MODE_INTERVAL;
    return aTotalIsMax ? VCOM_READ_MODE_INTERVAL_MAX : VCOM_READ_MODE_INTERVAL_TOTAL;
}

VOID VCOMSER_ComputeReadMode(PVCOM_DEVICE_EXTENSION Ext) {
    UCHAR mode = VCOMSER_ReadModeOf(Ext->Timeouts);
    Ext->ReadTimeoutMode = mode;
    Ext->ReadIntervalOnly = (mode == VCOM_READ_MODE_INTERVAL || mode == VCOM_READ_MODE_INTERVAL_MAX) ? 1 : 0;
    Ext->ReadFirstByteWait = mode == VCOM_READ_MODE_FIRST_BYTE ? 1 : 0;
}

ULONG VCOMSER_CurrentBaudRate(const VCOM_DEVICE_EXTENSION *Ext) {
    return Ext->LineCodingSet ? Ext->BaudRate : VCOM_DEFAULT_BAUD_RATE;
}

SERIAL_LINE_CONTROL VCOMSER_CurrentLineControl(const VCOM_DEVICE_EXTENSION *Ext) {
    SERIAL_LINE_CONTROL control{};
    control.StopBits = Ext->LineCodingSet ? Ext->StopBits : 0;
    control.Parity = Ext->LineCodingSet ? Ext->Parity : 0;
    control.WordLength = (Ext->LineCodingSet && Ext->WordLengthCode == VCOM_WORD_LENGTH_7) ? 7 : 8;
    return control;
}

namespace {

// Makes the reported coding the stored one, so that one part can change.
VOID AdoptReportedCoding(PVCOM_DEVICE_EXTENSION Ext) {
    if (Ext->LineCodingSet)
        return;
    Ext->BaudRate = VCOM_DEFAULT_BAUD_RATE;
    Ext->StopBits = 0;
    Ext->Parity = 0;
    Ext->WordLengthCode = VCOM_WORD_LENGTH_8;
    Ext->LineCodingSet = 1;
}

} // namespace

VOID VCOMSER_SetBaudRate(PVCOM_DEVICE_EXTENSION Ext, ULONG BaudRate) {
    AdoptReportedCoding(Ext);
    Ext->BaudRate = BaudRate;
}

NTSTATUS VCOMSER_SetLineControl(PVCOM_DEVICE_EXTENSION Ext, const SERIAL_LINE_CONTROL *Control) {
    if (Control->WordLength != 7 && Control->WordLength != 8)
        return STATUS_INVALID_PARAMETER;
    AdoptReportedCoding(Ext);
    Ext->StopBits = Control->StopBits;
    Ext->Parity = Control->Parity;
    Ext->WordLengthCode = Control->WordLength == 7 ? VCOM_WORD_LENGTH_7 : VCOM_WORD_LENGTH_8;
    return STATUS_SUCCESS;
}

VOID VCOMSER_ForgetLineCoding(PVCOM_DEVICE_EXTENSION Ext) {
    Ext->LineCodingSet = 0;
}

NTSTATUS VCOMSER_SetHandFlow(PVCOM_DEVICE_EXTENSION Ext, const SERIAL_HANDFLOW *HandFlow) {
    if ((HandFlow->ControlHandShake & SERIAL_CONTROL_INVALID) ||
        (HandFlow->FlowReplace & SERIAL_FLOW_INVALID))
        return STATUS_INVALID_PARAMETER;
    *Ext->HandFlow = *HandFlow;
    if (HandFlow->FlowReplace & SERIAL_RTS_HANDSHAKE)
        Ext->DtrRts |= VCOM_LINE_RTS;
    if (HandFlow->ControlHandShake & SERIAL_DTR_HANDSHAKE)
        Ext->DtrRts |= VCOM_LINE_DTR;
    return STATUS_SUCCESS;
}

VOID VCOMSER_BuildCommProp(PVCOM_DEVICE_EXTENSION Ext) {
    SERIAL_COMMPROP *p = Ext->CommProp;
    ULONG ringSize = Ext->RxSize > 0 ? static_cast<ULONG>(Ext->RxSize) : 0;
    p->PacketLength = 64;
    p->PacketVersion = 2;
    p->ServiceMask = SERIAL_SP_SERIALCOMM;
    p->MaxTxQueue = 0;
    p->MaxRxQueue = ringSize;
    p->MaxBaud = SERIAL_BAUD_USER;
    p->ProvSubType = Ext->LinkMode == VCOM_LINK_UNUSABLE ? SERIAL_SP_UNSPECIFIED : SERIAL_SP_RS232;
    p->ProvCapabilities = SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_CD | SERIAL_PCF_PARITY_CHECK |
                          SERIAL_PCF_TOTALTIMEOUTS | SERIAL_PCF_INTTIMEOUTS;
    p->SettableParams = SERIAL_SP_PARITY | SERIAL_SP_BAUD | SERIAL_SP_DATABITS | SERIAL_SP_STOPBITS |
                        SERIAL_SP_HANDSHAKING | SERIAL_SP_PARITY_CHECK | SERIAL_SP_CARRIER_DETECT;
    // Every rate bit from 75 to 115200 baud and user rates; the 57600 bit is not among them.
    p->SettableBaud = (SERIAL_BAUD_115200 | (SERIAL_BAUD_115200 - 1)) | SERIAL_BAUD_USER;
    // What SET_LINE_CONTROL takes: 7 and 8 data bits.
    p->SettableData = SERIAL_DATABITS_7 | SERIAL_DATABITS_8;
    p->SettableStopParity = static_cast<USHORT>(SERIAL_STOPBITS_10 | SERIAL_STOPBITS_15 | SERIAL_STOPBITS_20 |
                                                SERIAL_PARITY_NONE | SERIAL_PARITY_ODD | SERIAL_PARITY_EVEN |
                                                SERIAL_PARITY_MARK | SERIAL_PARITY_SPACE);
    p->CurrentTxQueue = 0;
    p->CurrentRxQueue = ringSize;
}

VOID VCOMSER_TakeCommStatus(PVCOM_DEVICE_EXTENSION Ext, ULONG InQueue, ULONG OutQueue,
                            BOOLEAN ImmediateWaiting, SERIAL_STATUS *Out) {
    SERIAL_STATUS *s = Ext->CommStatus;
    s->AmountInInQueue = InQueue;
    s->AmountInOutQueue = OutQueue;
    s->WaitForImmediate = ImmediateWaiting;
    RtlZeroMemory(Out, sizeof(*Out)); // the padding goes to the caller too
    Out->Errors = s->Errors;
    // The write thread looks at the hold reasons while this runs: they are read atomically. A
    // transmission held by SET_XOFF stays held until SET_XON.
    Out->HoldReasons = static_cast<ULONG>(
        InterlockedCompareExchange(reinterpret_cast<LONG volatile *>(&s->HoldReasons), 0, 0));
    Out->AmountInInQueue = s->AmountInInQueue;
    Out->AmountInOutQueue = s->AmountInOutQueue;
    Out->EofReceived = s->EofReceived;
    Out->WaitForImmediate = s->WaitForImmediate;
    s->Errors = 0;
    s->EofReceived = FALSE;
}
