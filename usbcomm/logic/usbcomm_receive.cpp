#include "usbcomm_receive.h"

#include "usbcomm_connect.h"
#include "usbcomm_events.h"

#include <string.h>

USBCOMM_RX_OUTCOME StoreChunkInRing(USBCOMM_RING *Ring, const uint8_t *Data, uint32_t Length,
                                    uint8_t EventChar) {
    USBCOMM_RX_OUTCOME outcome = {0, 0, 0, false};
    // The bytes that fit go in as one block; only they are examined.
    uint32_t stored = Length == 0 ? 0 : RingWrite(Ring, Data, Length);
    outcome.Stored = stored;
    outcome.Dropped = Length - stored;
    if (EventChar != 0 && stored != 0 && memchr(Data, EventChar, stored) != nullptr) {
        outcome.Events |= USBCOMM_EV_RXFLAG;
    }
    // The keyword may start at any stored byte; its later letters may lie in the dropped part.
    const uint8_t *from = Data;
    const uint8_t *storedEnd = Data + stored;
    while (!outcome.ConnectSeen && from < storedEnd) {
        const uint8_t *c =
            (const uint8_t *)memchr(from, (uint8_t)ConnectKeyword[0], (size_t)(storedEnd - from));
        if (c == nullptr) {
            break;
        }
        outcome.ConnectSeen = ConnectKeywordAt(c, (uint32_t)(Length - (uint32_t)(c - Data)));
        from = c + 1;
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
