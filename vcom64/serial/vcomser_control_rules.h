// The serial control codes the port answers: for each, the buffer checks in the order they are
// made and the reply length on success; and the codes of the internal device-control requests.
//
// The checks look only at the request's shape (buffer present, input and output lengths) and the
// link mode; value checks (word length, handshake bits, purge mask) belong to the setting itself.
#pragma once

#include "kernel_api.h"

// What one request looks like to the checks.
typedef struct _VCOMSER_REQUEST_SHAPE {
    BOOLEAN HasBuffer;
    ULONG InputLength;
    ULONG OutputLength;
} VCOMSER_REQUEST_SHAPE;

enum VCOMSER_CHECK_KIND : UCHAR {
    VCOMSER_CHECK_END = 0,
    VCOMSER_CHECK_BUFFER,          // no system buffer: STATUS_INVALID_PARAMETER
    VCOMSER_CHECK_INPUT_AT_LEAST,  // input shorter than Size: STATUS_BUFFER_TOO_SMALL
    VCOMSER_CHECK_INPUT_EXACTLY,   // input other than Size: STATUS_INVALID_PARAMETER
    VCOMSER_CHECK_INPUT_NOT_EMPTY, // no input: STATUS_INVALID_PARAMETER
    VCOMSER_CHECK_OUTPUT_AT_LEAST, // output shorter than Size: STATUS_BUFFER_TOO_SMALL
    VCOMSER_CHECK_OUTPUT_OR_FAIL,  // output shorter than Size: STATUS_INVALID_PARAMETER
    VCOMSER_CHECK_CONFIGURED,      // LinkMode below 3 (no configuration in effect): STATUS_UNSUCCESSFUL
    VCOMSER_CHECK_USABLE,          // LinkMode 0xFF: STATUS_UNSUCCESSFUL
    VCOMSER_CHECK_REFUSE,          // always STATUS_INVALID_PARAMETER
};

typedef struct _VCOMSER_CHECK {
    UCHAR Kind;
    ULONG Size;
} VCOMSER_CHECK;

enum { VCOMSER_MAX_CHECKS = 4 };

typedef struct _VCOMSER_CODE_RULE {
    ULONG Code;
    const char *Name;
    ULONG ReplyLength; // Information on success (the immediate character and wait set their own)
    VCOMSER_CHECK Checks[VCOMSER_MAX_CHECKS];
} VCOMSER_CODE_RULE;

// The rule of a device-control code, or NULL for a code the port does not support.
const VCOMSER_CODE_RULE *VCOMSER_FindRule(ULONG Code);
// The first failing check's status, or STATUS_SUCCESS.
NTSTATUS VCOMSER_CheckRequest(const VCOMSER_CODE_RULE *Rule, const VCOMSER_REQUEST_SHAPE *Shape,
                              UCHAR LinkMode);
// Every rule, in code order (for the tests and tools that walk the table).
const VCOMSER_CODE_RULE *VCOMSER_Rules(ULONG *Count);

// Status of an internal device-control request on a running device.
NTSTATUS VCOMSER_InternalControlStatus(ULONG Code);
