#include "usbcomm_pipes.h"

USBCOMM_PIPE_CHOICE ChooseBulkPipes(const USBCOMM_PIPE_DESC *Pipes, uint8_t Count) {
    USBCOMM_PIPE_CHOICE choice = {UsbCommNoPipe, UsbCommNoPipe};
    for (uint8_t i = 0; i < Count; ++i) {
        if (Pipes[i].Kind != UsbCommPipeBulk) {
            continue;
        }
        if (Pipes[i].EndpointAddress & 0x80) {
            choice.BulkIn = i;
        } else {
            choice.BulkOut = i;
        }
    }
    return choice;
}

bool PipeChoiceUsable(const USBCOMM_PIPE_CHOICE *Choice, uint8_t Count) {
    return Count >= 2 && Choice->BulkIn != UsbCommNoPipe && Choice->BulkOut != UsbCommNoPipe;
}
