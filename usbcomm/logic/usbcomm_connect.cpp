#include "usbcomm_connect.h"

bool ConnectKeywordAt(const uint8_t *Data, uint32_t Remaining) {
    if (Remaining < ConnectMatchLength || Data[0] != (uint8_t)ConnectKeyword[0]) {
        return false;
    }
    for (uint32_t i = 1; i < ConnectMatchLength; ++i) {
        if (Data[i] != (uint8_t)ConnectKeyword[i]) {
            return false;
        }
    }
    return true;
}
