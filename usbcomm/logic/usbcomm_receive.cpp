#include "usbcomm_receive.h"

#include "usbcomm_connect.h"
#include "usbcomm_events.h"

USBCOMM_RX_OUTCOME StoreChunkInRing(USBCOMM_RING *Ring, const uint8_t *Data, uint32_t Length,
                                    uint8_t EventChar) {
    USBCOMM_RX_OUTCOME outcome = {0, 0, 0, false};
    for (uint32_t i = 0; i < Length; ++i) {
        uint8_t byte = Data[i];
        if (!RingPut(Ring, byte)) {
            outcome.Dropped = Length - i;
            break;
        }
        ++outcome.Stored;
        if (EventChar != 0 && byte == EventChar) {
            outcome.Events |= USBCOMM_EV_RXFLAG;
        }
        if (ConnectKeywordAt(Data + i, Length - i)) {
            outcome.ConnectSeen = true;
        }
    }
    if (RingFillPercent(Ring) >= USBCOMM_RX80FULL_PERCENT) {
        outcome.Events |= USBCOMM_EV_RX80FULL;
    }
    // Raised for every non-empty transfer, also when all of it was dropped.
    if (Length > 0) {
        outcome.Events |= USBCOMM_EV_RXCHAR;
    }
    return outcome;
}
