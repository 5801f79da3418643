// Copies between the device record's flat fields and the serial rules' small records; decides
// nothing itself.
#include "vcomser_records.h"

VCOM_RX_RING VCOMSER_RxRingOf(const VCOM_DEVICE_EXTENSION *Ext) {
    VCOM_RX_RING ring{};
    ring.Storage = Ext->RxRing;
    ring.Size = Ext->RxSize;
    ring.HighWater = Ext->RxHighWater;
    ring.AcceptLimit = Ext->RxAcceptLimit;
    ring.Read = Ext->RxRead;
    ring.Write = Ext->RxWrite;
    ring.Empty = Ext->RxEmpty;
    return ring;
}

VOID VCOMSER_KeepRxRing(PVCOM_DEVICE_EXTENSION Ext, const VCOM_RX_RING *Ring) {
    Ext->RxRead = Ring->Read;
    Ext->RxWrite = Ring->Write;
    Ext->RxEmpty = Ring->Empty;
}

ULONG VCOMSER_RingFill(const VCOM_DEVICE_EXTENSION *Ext) {
    VCOM_RX_RING ring = VCOMSER_RxRingOf(Ext);
    return VCOMSER_RingFill(&ring);
}

UCHAR VCOMSER_EventCharOf(const VCOM_DEVICE_EXTENSION *Ext) {
    return Ext->SpecialChars != NULL ? Ext->SpecialChars->EventChar : 0;
}

VCOM_LINE_CODING VCOMSER_LineCodingOf(const VCOM_DEVICE_EXTENSION *Ext) {
    VCOM_LINE_CODING coding{};
    coding.BaudRate = Ext->BaudRate;
    coding.StopBits = Ext->StopBits;
    coding.Parity = Ext->Parity;
    coding.WordLengthCode = Ext->WordLengthCode;
    coding.Set = Ext->LineCodingSet;
    return coding;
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
