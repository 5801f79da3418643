// The port's emulated settings: line coding with its defaults, the read time-out mode the
// time-outs select, flow control and the modem control lines, the properties and status replies.
//
// Plain functions over the setting blocks and small records of their own; the driver copies the
// device record's fields in and back (vcomser_records.h). Nothing here reaches the handset: the port is
// virtual, so baud rate, line control, handshake and the control lines are kept and reported back only.
// Callers hold whatever lock a field needs (the settings have one writer, the dispatch thread).
#pragma once

#include "kernel_api.h"
#include "vcomser_link_mode.h"

// What the port reports while no baud rate or line control was ever set.
enum : ULONG { VCOM_DEFAULT_BAUD_RATE = 115200 };
// WordLengthCode values: only 7 and 8 data bits are accepted.
enum : UCHAR { VCOM_WORD_LENGTH_7 = 2, VCOM_WORD_LENGTH_8 = 3 };
// DtrRts bits.
enum : UCHAR { VCOM_LINE_DTR = 0x01, VCOM_LINE_RTS = 0x02 };

// Read time-out modes, from the first matching row of the rule over the three read time-outs.
// 0: never set. Modes 10 to 15 do not exist.
enum : UCHAR {
    VCOM_READ_MODE_UNSET = 0,
    VCOM_READ_MODE_NONE = 1,             // interval 0, no totals: wait until the read is full
    VCOM_READ_MODE_TOTAL_MAX = 2,        // interval 0, a total of MAX
    VCOM_READ_MODE_TOTAL = 3,            // interval 0, a total time-out
    VCOM_READ_MODE_AT_ONCE = 4,          // interval MAX, no totals: return what is there
    VCOM_READ_MODE_FIRST_BYTE = 5,       // interval MAX, multiplier MAX, 0 < constant < MAX
    VCOM_READ_MODE_FIRST_BYTE_MAX = 6,   // interval MAX, multiplier MAX, constant 0 or MAX
    VCOM_READ_MODE_MAX_CONSTANT_MAX = 7, // interval MAX, multiplier other than MAX, constant MAX
    VCOM_READ_MODE_MAX_TOTAL = 8,        // interval MAX, neither MAX
    VCOM_READ_MODE_INTERVAL = 9,         // an interval, no totals
    VCOM_READ_MODE_INTERVAL_MAX = 16,    // an interval, a total of MAX
    VCOM_READ_MODE_INTERVAL_TOTAL = 17,  // an interval and a total
};

// A mode with the two flags the read path acts on.
typedef struct _VCOM_READ_MODE {
    UCHAR Mode;          // VCOM_READ_MODE_*
    UCHAR IntervalOnly;  // an interval and no totals (modes 9 and 16)
    UCHAR FirstByteWait; // completes as soon as any byte was copied (mode 5)
} VCOM_READ_MODE;

VCOM_READ_MODE VCOMSER_ReadModeOf(const SERIAL_TIMEOUTS *Timeouts);

// The line coding as stored; Set is 0 while none was ever set.
typedef struct _VCOM_LINE_CODING {
    ULONG BaudRate;
    UCHAR StopBits;
    UCHAR Parity;
    UCHAR WordLengthCode; // VCOM_WORD_LENGTH_*
    UCHAR Set;
} VCOM_LINE_CODING;

// Line coding as reported: the stored one, or the defaults while Set is 0.
ULONG VCOMSER_CurrentBaudRate(const VCOM_LINE_CODING *Coding);
SERIAL_LINE_CONTROL VCOMSER_CurrentLineControl(const VCOM_LINE_CODING *Coding);
// A change of one part starts the others from what is reported now.
VOID VCOMSER_SetBaudRate(VCOM_LINE_CODING *Coding, ULONG BaudRate);
// STATUS_INVALID_PARAMETER, and nothing stored, for a word length other than 7 or 8.
NTSTATUS VCOMSER_SetLineControl(VCOM_LINE_CODING *Coding, const SERIAL_LINE_CONTROL *Control);
VOID VCOMSER_ForgetLineCoding(VCOM_LINE_CODING *Coding);

// Stores HandFlow in Stored; STATUS_INVALID_PARAMETER, and nothing stored, for bits the port does
// not know. DTR and RTS (DtrRts) are switched on by their handshake bits and never switched off
// here.
NTSTATUS VCOMSER_SetHandFlow(SERIAL_HANDFLOW *Stored, PUCHAR DtrRts, const SERIAL_HANDFLOW *HandFlow);

// The properties reply, rebuilt into Prop, for a receive ring of RxSize bytes on a link of
// LinkMode.
VOID VCOMSER_BuildCommProp(SERIAL_COMMPROP *Prop, LONG RxSize, UCHAR LinkMode);

// The status reply into Out from the port's Status block with the two amounts and whether an
// immediate character waits to be sent; the hold reasons as they stand; the accumulated errors
// and the end-of-file flag are reported once and reset.
VOID VCOMSER_TakeCommStatus(SERIAL_STATUS *Status, ULONG InQueue, ULONG OutQueue, BOOLEAN ImmediateWaiting,
                            SERIAL_STATUS *Out);
