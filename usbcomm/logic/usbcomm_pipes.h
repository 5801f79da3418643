// Choice of the bulk IN and bulk OUT pipes among the pipes of the configured interface.
#pragma once

#include <stdint.h>

inline constexpr uint8_t UsbCommNoPipe = 0xFF;

typedef enum _USBCOMM_PIPE_KIND {
    UsbCommPipeOther = 0, // control, isochronous, interrupt: not used
    UsbCommPipeBulk,
} USBCOMM_PIPE_KIND;

typedef struct _USBCOMM_PIPE_DESC {
    USBCOMM_PIPE_KIND Kind;
    uint8_t EndpointAddress; // bit 7 set: IN
} USBCOMM_PIPE_DESC;

typedef struct _USBCOMM_PIPE_CHOICE {
    uint8_t BulkIn;  // index into the pipe list, or UsbCommNoPipe
    uint8_t BulkOut; // index into the pipe list, or UsbCommNoPipe
} USBCOMM_PIPE_CHOICE;

// A later bulk pipe of a direction replaces an earlier one.
USBCOMM_PIPE_CHOICE ChooseBulkPipes(const USBCOMM_PIPE_DESC *Pipes, uint8_t Count);
// The interface is usable with at least two pipes and a bulk pipe in each direction.
bool PipeChoiceUsable(const USBCOMM_PIPE_CHOICE *Choice, uint8_t Count);
