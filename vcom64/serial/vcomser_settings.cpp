// Decides the port's reported settings: the read time-out mode, the line coding kept and its
// defaults, which handshake settings are accepted, and the properties and status replies.
#include "vcomser_settings.h"

namespace {

constexpr ULONG kMax = 0xFFFFFFFF;

// The first matching row of the rule over the three read time-outs.
UCHAR ModeOf(const SERIAL_TIMEOUTS *Timeouts) {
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

} // namespace

VCOM_READ_MODE VCOMSER_ReadModeOf(const SERIAL_TIMEOUTS *Timeouts) {
    VCOM_READ_MODE result{};
    result.Mode = ModeOf(Timeouts);
    result.IntervalOnly =
        (result.Mode == VCOM_READ_MODE_INTERVAL || result.Mode == VCOM_READ_MODE_INTERVAL_MAX) ? 1 : 0;
    result.FirstByteWait = result.Mode == VCOM_READ_MODE_FIRST_BYTE ? 1 : 0;
    return result;
}

ULONG VCOMSER_CurrentBaudRate(const VCOM_LINE_CODING *Coding) {
    return Coding->Set ? Coding->BaudRate : VCOM_DEFAULT_BAUD_RATE;
}

SERIAL_LINE_CONTROL VCOMSER_CurrentLineControl(const VCOM_LINE_CODING *Coding) {
    SERIAL_LINE_CONTROL control{};
    control.StopBits = Coding->Set ? Coding->StopBits : 0;
    control.Parity = Coding->Set ? Coding->Parity : 0;
    control.WordLength = (Coding->Set && Coding->WordLengthCode == VCOM_WORD_LENGTH_7) ? 7 : 8;
    return control;
}

namespace {

// Makes the reported coding the stored one, so that one part can change.
VOID AdoptReportedCoding(VCOM_LINE_CODING *Coding) {
    if (Coding->Set)
        return;
    Coding->BaudRate = VCOM_DEFAULT_BAUD_RATE;
    Coding->StopBits = 0;
    Coding->Parity = 0;
    Coding->WordLengthCode = VCOM_WORD_LENGTH_8;
    Coding->Set = 1;
}

} // namespace

VOID VCOMSER_SetBaudRate(VCOM_LINE_CODING *Coding, ULONG BaudRate) {
    AdoptReportedCoding(Coding);
    Coding->BaudRate = BaudRate;
}

NTSTATUS VCOMSER_SetLineControl(VCOM_LINE_CODING *Coding, const SERIAL_LINE_CONTROL *Control) {
    if (Control->WordLength != 7 && Control->WordLength != 8)
        return STATUS_INVALID_PARAMETER;
    AdoptReportedCoding(Coding);
    Coding->StopBits = Control->StopBits;
    Coding->Parity = Control->Parity;
    Coding->WordLengthCode = Control->WordLength == 7 ? VCOM_WORD_LENGTH_7 : VCOM_WORD_LENGTH_8;
    return STATUS_SUCCESS;
}

VOID VCOMSER_ForgetLineCoding(VCOM_LINE_CODING *Coding) {
    Coding->Set = 0;
}

NTSTATUS VCOMSER_SetHandFlow(SERIAL_HANDFLOW *Stored, PUCHAR DtrRts, const SERIAL_HANDFLOW *HandFlow) {
    if ((HandFlow->ControlHandShake & SERIAL_CONTROL_INVALID) ||
        (HandFlow->FlowReplace & SERIAL_FLOW_INVALID))
        return STATUS_INVALID_PARAMETER;
    *Stored = *HandFlow;
    if (HandFlow->FlowReplace & SERIAL_RTS_HANDSHAKE)
        *DtrRts |= VCOM_LINE_RTS;
    if (HandFlow->ControlHandShake & SERIAL_DTR_HANDSHAKE)
        *DtrRts |= VCOM_LINE_DTR;
    return STATUS_SUCCESS;
}

VOID VCOMSER_BuildCommProp(SERIAL_COMMPROP *Prop, LONG RxSize, UCHAR LinkMode) {
    SERIAL_COMMPROP *p = Prop;
    ULONG ringSize = RxSize > 0 ? static_cast<ULONG>(RxSize) : 0;
    p->PacketLength = 64;
    p->PacketVersion = 2;
    p->ServiceMask = SERIAL_SP_SERIALCOMM;
    p->MaxTxQueue = 0;
    p->MaxRxQueue = ringSize;
    p->MaxBaud = SERIAL_BAUD_USER;
    p->ProvSubType = LinkMode == VCOM_LINK_UNUSABLE ? SERIAL_SP_UNSPECIFIED : SERIAL_SP_RS232;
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

VOID VCOMSER_TakeCommStatus(SERIAL_STATUS *Status, ULONG InQueue, ULONG OutQueue, BOOLEAN ImmediateWaiting,
                            SERIAL_STATUS *Out) {
    SERIAL_STATUS *s = Status;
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
