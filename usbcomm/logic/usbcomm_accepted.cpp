#include "usbcomm_accepted.h"

const uint32_t AcceptedDevices[AcceptedDeviceCount + 1] = {
    AcceptedDeviceEntry(HandsetVendorId, HandsetSerialProductId),
    AcceptedDeviceEntry(HandsetVendorId, HandsetSerialDiagProductId),
    AcceptedDeviceEntry(HandsetVendorId, HandsetSerialAdbProductId),
    AcceptedDeviceEntry(HandsetVendorId, HandsetFactoryProductId),
    AcceptedDeviceEntry(HandsetVendorId, HandsetBootProductId),
    AcceptedDeviceEntry(FixtureVendorId, FixtureSerialProductId),
    AcceptedDeviceEntry(FixtureVendorId, FixtureSerialDualProductId),
    0,
};

bool IsAcceptedDevice(const uint32_t *List, uint16_t VendorId, uint16_t ProductId) {
    for (const uint32_t *entry = List; (*entry & 0xFFFFu) != 0; ++entry) {
        if ((*entry & 0xFFFFu) == VendorId && (*entry >> 16) == ProductId) {
            return true;
        }
    }
    return false;
}
