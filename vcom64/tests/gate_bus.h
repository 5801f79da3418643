// A bus driver for tests whose physical device objects hold requests where a test wants them
// (and serve URBs from a simulated CDC-style handset each):
// system control requests wait at a gate the test opens, wait-wake requests stay pending until
// the test completes them, and every power request's arrival is numbered.
#pragma once

#include "kernel_api.h"

#include <vector>

namespace vcomtest {

// Loads the bus driver (service "gatebus") on the stand-in; unload with wk::unload_driver.
PDRIVER_OBJECT load_gate_bus();

// Closes the gate: system control requests that reach a gate PDO wait until it opens.
void gate_close();
void gate_open();
// True once a request waits at the closed gate (waits up to timeout_ms).
bool gate_wait_for_arrival(ULONG timeout_ms);

// Wait-wake requests parked at the bus, oldest first.
size_t parked_wait_wakes();
// Completes the oldest parked wait-wake request with the status.
void complete_parked_wait_wake(NTSTATUS status);

// Minor code and sequence number (see next_sequence) of each power request that reached the bus.
struct PowerArrival {
    UCHAR minor;
    int sequence;
    POWER_STATE_TYPE type = SystemPowerState;
    POWER_STATE state{};
};
std::vector<PowerArrival> power_arrivals();
void clear_power_arrivals();

// The system-to-device state map the gate PDOs answer a capability query with (seven entries,
// working state first); without one the answer leaves the map as the asker set it.
void gate_set_power_map(const std::vector<DEVICE_POWER_STATE> &map);
// The status the gate PDOs fail device power queries with (STATUS_SUCCESS: they succeed).
void gate_fail_device_queries(NTSTATUS status);

// While held, device power queries stay pending at the bus (parked); releasing completes them
// with the status above.
void gate_hold_device_queries();
void gate_release_device_queries();
size_t parked_device_queries();

// One counter orders events across the bus and the tests' own completion routines.
int next_sequence();

} // namespace vcomtest
