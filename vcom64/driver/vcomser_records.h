// The device record's flat fields as the small records the serial rules work on (serial/): the
// receive ring and the line coding are copied out for a rule and what the rule changed is copied
// back; the read time-out mode a rule derives is stored in its three fields. The caller holds the
// lock the fields need (ReadLock for the ring).
#pragma once

#include "vcom_device.h"
#include "vcomser_ring.h"
#include "vcomser_settings.h"

// RxRing, RxSize, RxHighWater, RxAcceptLimit, RxRead, RxWrite and RxEmpty as a ring record.
VCOM_RX_RING VCOMSER_RxRingOf(const VCOM_DEVICE_EXTENSION *Ext);
// Stores the positions and the empty flag a ring rule left; the storage and limits stay.
VOID VCOMSER_KeepRxRing(PVCOM_DEVICE_EXTENSION Ext, const VCOM_RX_RING *Ring);
// Bytes waiting in the device's receive ring.
ULONG VCOMSER_DeviceRingFill(const VCOM_DEVICE_EXTENSION *Ext);
// The event character the receive events look for; 0: none.
UCHAR VCOMSER_EventCharOf(const VCOM_DEVICE_EXTENSION *Ext);

// BaudRate, StopBits, Parity, WordLengthCode and LineCodingSet as a line coding record, and back.
VCOM_LINE_CODING VCOMSER_LineCodingOf(const VCOM_DEVICE_EXTENSION *Ext);
VOID VCOMSER_KeepLineCoding(PVCOM_DEVICE_EXTENSION Ext, const VCOM_LINE_CODING *Coding);

// ReadTimeoutMode, ReadIntervalOnly and ReadFirstByteWait from the stored time-outs.
VOID VCOMSER_ComputeReadMode(PVCOM_DEVICE_EXTENSION Ext);
