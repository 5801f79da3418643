// serial-contract-<driver>: the contract table against the driver linked in (each driver image
// defines DriverEntry), loaded on the kernel stand-in with the simulated handset it serves.
//
//   serial-contract-brevicom [--port-setting NAME=NUMBER] [--only ID,...] [--describe]
//
// Exit status: 0 no row failed, 1 a row failed or the stand-ins found a driver fault (rule violation,
// pool left), 2 a usage error.
#include "contract_rows.h"
#include "contract_run.h"
#include "standin_port.h"

#include "usbbus/usbbus.h"
#include "winkernel/harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Declared with C linkage so that the linker finds the entry point of the driver image built into
// this program; main hands it to load_driver.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

// Written to the device's registry key as PortName and opened again by StandinPort, so both sides
// have to use this one constant.
constexpr const char *kPortName = "COM7";

// Returns the usage exit status so that callers can return the call itself; --help ignores it and
// exits with 0.
int usage(const char *why) {
    std::fprintf(stderr,
                 "%s\nusage: serial-contract-%s [--port-setting NAME=NUMBER] [--only ID,...] [--describe]\n",
                 why, SERIAL_CONTRACT_DRIVER);
    return 2;
}

// Prints Markdown table rows without a header line. It needs no driver, as it only reads the row
// table.
void describe() {
    for (const serial_contract::Row &row : serial_contract::rows())
        std::printf("| `%s` | %s | %s | %s: %s |\n", row.id, row.call, row.contract, row.page, row.says);
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::pair<std::string, uint32_t>> settings;
    serial_contract::RunOptions options;
    options.driver = SERIAL_CONTRACT_DRIVER;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Acts at once: arguments after it are not looked at, and no driver is loaded.
        if (arg == "--describe") {
            describe();
            return 0;
        } else if (arg == "--port-setting" && i + 1 < argc) {
            std::string setting = argv[++i];
            size_t eq = setting.find('=');
            char *end = nullptr;
            unsigned long value =
                eq == std::string::npos ? 0 : std::strtoul(setting.c_str() + eq + 1, &end, 0);
            // The end pointer stays null when there is no equals sign, and text left after the
            // number is refused. Base 0 accepts decimal, hexadecimal and octal, so NAME=0x10 gives
            // 16 while NAME=10x is a usage error.
            if (eq == std::string::npos || eq == 0 || end == nullptr || *end != '\0')
                return usage(("--port-setting: not NAME=NUMBER: " + setting).c_str());
            settings.emplace_back(setting.substr(0, eq), static_cast<uint32_t>(value));
        } else if (arg == "--only" && i + 1 < argc) {
            std::stringstream ids(argv[++i]);
            for (std::string id; std::getline(ids, id, ',');)
                options.only.push_back(id);
        } else if (arg == "--help") {
            usage("the serial contract table against this driver on the kernel stand-in");
            return 0;
        } else {
            return usage(("unknown argument: " + arg).c_str());
        }
    }
    // The mode is both printed and used to look up kept differences, so its spelling and order
    // matter. Settings A=0x10 and B=2 give "A=16, B=2", with numbers in decimal whatever the
    // command line used.
    for (const auto &[name, value] : settings)
        options.mode += (options.mode.empty() ? "" : ", ") + name + "=" + std::to_string(value);
    // This only labels the run. The settings list stays empty, so nothing is written to the
    // registry for it.
    if (options.driver == "tallicom" && options.mode.empty())
        options.mode = "UseContinuousRead=0";

    wk::reset();
    wk::set_violation_echo(false);
    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = wk::load_driver(SERIAL_CONTRACT_DRIVER, DriverEntry, &driver);
    if (!NT_SUCCESS(status)) {
        std::printf("FAIL: %s did not load (0x%08X)\n", SERIAL_CONTRACT_DRIVER,
                    static_cast<unsigned>(status));
        return 1;
    }
    // brevicom serves the CDC shape, tallicom a one-interface device of its accepted list.
    std::unique_ptr<usbsim::Device> device =
        usbsim::Device::create(options.driver == "tallicom" ? "vendor" : "cdc");
    if (!device || !NT_SUCCESS(device->attach())) {
        std::printf("FAIL: the simulated handset could not be attached\n");
        return 1;
    }
    // The port name and settings go into the hardware key after the attach, which provides the
    // device object, and before the plug, so that they are there when the driver's add and start
    // run.
    std::string key = wk::device_hardware_key_path(device->pdo());
    wk::reg_create_key(key);
    wk::reg_set_string(key, "PortName", kPortName);
    for (const auto &[name, value] : settings)
        wk::reg_set_dword(key, name, value);
    usbsim::PlugResult plugged = device->plug(driver);
    if (!NT_SUCCESS(plugged.add) || !NT_SUCCESS(plugged.start)) {
        std::printf("FAIL: %s did not start: add 0x%08X, start 0x%08X\n", SERIAL_CONTRACT_DRIVER,
                    static_cast<unsigned>(plugged.add), static_cast<unsigned>(plugged.start));
        return 1;
    }

    // The inner block ends the port's life before the removal below, because its destructor closes
    // the handle that the removal row leaves open.
    serial_contract::RunTotals totals;
    {
        serial_contract::StandinPort port(kPortName, device.get());
        totals = serial_contract::run_table(port, options, stdout);
    }
    // The removal row pulled the cable with the handle open; the removal itself follows its close.
    bool faults = false;
    // Still plugged in when the removal row was not selected or did not pull the cable, so the
    // whole unplug is done here. Otherwise only the rest of the removal remains.
    if (device->plugged()) {
        usbsim::UnplugResult gone = device->unplug();
        faults = !NT_SUCCESS(gone.surprise) || !NT_SUCCESS(gone.remove);
    } else {
        faults = !NT_SUCCESS(device->finish_removal());
    }
    device.reset();
    // The unload stands on the left of the "or" so that it runs even when a fault is already
    // known.
    faults = !NT_SUCCESS(wk::unload_driver(driver)) || faults;
    usbsim::unload_bus_driver();
    // Taken after the device and driver are gone, so that violations raised during the teardown
    // count too.
    for (const wk::Violation &v : wk::take_violations()) {
        std::printf("rule violation %s: %s (%s)\n", v.rule.c_str(), v.detail.c_str(), v.where.c_str());
        faults = true;
    }
    if (faults)
        std::printf("FAIL: the stand-ins found a driver fault (above)\n");
    // Differences and gaps do not affect the exit status; a failed row or a driver fault does.
    return totals.fail != 0 || faults ? 1 : 0;
}
