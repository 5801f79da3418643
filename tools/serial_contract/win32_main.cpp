// contract_station.exe: the serial contract table through the comm API of a Win32 program, on a port
// of the driver under test (the Wine bench runs it on the real driver image).
//
//   contract_station.exe [--wait MS] PORT DRIVER [--mode TEXT] [--remove COMMAND] [--only ID,...]
//
// --wait: first wait up to MS for the port's entry in the serial port map (its driver writes it once
// its device has started). --remove: the command line that removes the device, for the last row.
// Exit status: 0 no row failed, 1 a row failed, 2 a usage error.
#include "contract_run.h"
#include "win32_port.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool port_listed(const char *port) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    bool found = false;
    for (DWORD i = 0; !found; i++) {
        char name[256], value[256];
        DWORD name_length = sizeof name, value_length = sizeof value - 1, type = 0;
        if (RegEnumValueA(key, i, name, &name_length, nullptr, &type, reinterpret_cast<BYTE *>(value),
                          &value_length) != ERROR_SUCCESS)
            break;
        value[value_length] = 0;
        found = type == REG_SZ && _stricmp(value, port) == 0;
    }
    RegCloseKey(key);
    return found;
}

int usage(const char *program, const char *why) {
    std::fprintf(
        stderr,
        "%s: %s\nusage: %s [--wait MS] PORT DRIVER [--mode TEXT] [--remove COMMAND] [--only ID,...]\n",
        program, why, program);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    const char *program = argv[0];
    long wait_ms = -1;
    std::string port_name, remove_command;
    serial_contract::RunOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--wait" && i + 1 < argc) {
            char *end = nullptr;
            wait_ms = std::strtol(argv[++i], &end, 10);
            if (*end != 0 || wait_ms < 0 || wait_ms > 600000)
                return usage(program, "--wait takes milliseconds (0..600000)");
        } else if (arg == "--mode" && i + 1 < argc) {
            options.mode = argv[++i];
        } else if (arg == "--remove" && i + 1 < argc) {
            remove_command = argv[++i];
        } else if (arg == "--only" && i + 1 < argc) {
            std::string ids = argv[++i];
            for (size_t start = 0; start <= ids.size();) {
                size_t comma = ids.find(',', start);
                if (comma == std::string::npos)
                    comma = ids.size();
                if (comma > start)
                    options.only.push_back(ids.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (port_name.empty() && arg.size() <= 32 && arg[0] != '-') {
            port_name = arg;
        } else if (options.driver.empty() && arg[0] != '-') {
            options.driver = arg;
        } else {
            return usage(program, ("unknown argument: " + arg).c_str());
        }
    }
    if (port_name.empty() || options.driver.empty())
        return usage(program, "the port and the driver's name are needed");
    if (wait_ms >= 0) {
        ULONGLONG start = GetTickCount64();
        while (!port_listed(port_name.c_str()) && GetTickCount64() - start < static_cast<ULONGLONG>(wait_ms))
            Sleep(100);
        std::printf("wait: %s %s after %llu ms\n", port_name.c_str(),
                    port_listed(port_name.c_str()) ? "listed" : "not listed", GetTickCount64() - start);
    }
    serial_contract::Win32Port port(port_name, remove_command);
    serial_contract::RunTotals totals = serial_contract::run_table(port, options, stdout);
    return totals.fail != 0 ? 1 : 0;
}
