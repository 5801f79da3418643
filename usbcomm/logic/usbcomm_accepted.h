// The USB devices this driver binds to.
//
// Each entry holds the vendor ID in its low 16 bits and the product ID in its high 16 bits; the
// list ends at the first entry whose vendor ID is 0. The values are the product's configuration.
#pragma once

#include <stdint.h>

inline constexpr uint32_t AcceptedDeviceEntry(uint16_t VendorId, uint16_t ProductId) {
    return (uint32_t)VendorId | ((uint32_t)ProductId << 16);
}

// Handset families served by this port driver.
inline constexpr uint16_t HandsetVendorId = 0x3D5A;
inline constexpr uint16_t HandsetSerialProductId = 0x0101;     // handset serial interface
inline constexpr uint16_t HandsetSerialDiagProductId = 0x0102; // serial interface beside diagnostics
inline constexpr uint16_t HandsetSerialAdbProductId = 0x0103;  // serial interface beside debugging
inline constexpr uint16_t HandsetFactoryProductId = 0x0110;    // factory-mode composite
inline constexpr uint16_t HandsetBootProductId = 0x0120;       // boot-loader serial mode
// Test-fixture adapters that carry the same byte stream.
inline constexpr uint16_t FixtureVendorId = 0x2E7C;
inline constexpr uint16_t FixtureSerialProductId = 0x0A01;
inline constexpr uint16_t FixtureSerialDualProductId = 0x0A02;

inline constexpr uint32_t AcceptedDeviceCount = 7;

extern const uint32_t AcceptedDevices[AcceptedDeviceCount + 1];

// TRUE when the pair appears in List before its terminating entry.
bool IsAcceptedDevice(const uint32_t *List, uint16_t VendorId, uint16_t ProductId);
