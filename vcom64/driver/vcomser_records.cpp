// Copies between the device record's flat fields and the serial rules' small records; decides
// nothing itself.
#include "vcomser_records.h"

VCOM_RX_RING VCOMSER_RxRingOf(const VCOM_DEVICE_EXTENSION *Ext) {
    return {.Storage = Ext->RxRing,
            .Size = Ext->RxSize,
            .HighWater = Ext->RxHighWater,
            .AcceptLimit = Ext->RxAcceptLimit,
            .Read = Ext->RxRead,
            .Write = Ext->RxWrite,
            .Empty = Ext->RxEmpty};
}

VOID VCOMSER_KeepRxRing(PVCOM_DEVICE_EXTENSION Ext, const VCOM_RX_RING *Ring) {
    Ext->RxRead = Ring->Read;
    Ext->RxWrite = Ring->Write;
    Ext->RxEmpty = Ring->Empty;
}

ULONG VCOMSER_DeviceRingFill(const VCOM_DEVICE_EXTENSION *Ext) {
    VCOM_RX_RING ring = VCOMSER_RxRingOf(Ext);
    return VCOMSER_RingFill(&ring);
}

UCHAR VCOMSER_EventCharOf(const VCOM_DEVICE_EXTENSION *Ext) {
    return Ext->SpecialChars != NULL ? Ext->SpecialChars->EventChar : 0;
}

VCOM_LINE_CODING VCOMSER_LineCodingOf(const VCOM_DEVICE_EXTENSION *Ext) {
    return {.BaudRate = Ext->BaudRate,
            .StopBits = Ext->StopBits,
            .Parity = Ext->Parity,
            .WordLengthCode = Ext->WordLengthCode,
            .Set = Ext->LineCodingSet};
}

VOID VCOMSER_KeepLineCoding(PVCOM_DEVICE_EXTENSION Ext, const VCOM_LINE_CODING *Coding) {
    Ext->BaudRate = Coding->BaudRate;
    Ext->StopBits = Coding->StopBits;
    Ext->Parity = Coding->Parity;
    Ext->WordLengthCode = Coding->WordLengthCode;
    Ext->LineCodingSet = Coding->Set;
}

VOID VCOMSER_ComputeReadMode(PVCOM_DEVICE_EXTENSION Ext) {
    VCOM_READ_MODE mode = VCOMSER_ReadModeOf(Ext->Timeouts);
    Ext->ReadTimeoutMode = mode.Mode;
    Ext->ReadIntervalOnly = mode.IntervalOnly;
    Ext->ReadFirstByteWait = mode.FirstByteWait;
}
