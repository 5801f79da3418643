/*
 * Installs the bench into a fresh prefix: creates the root-enumerated bus device, installs the
 * bus driver on it, waits for the bus's child (the handset) to appear and installs the port
 * driver on it.
 *
 * usage: bench_install <bus INF> <port INF> <child hardware id>
 *        bench_install --remove      removes the bus device again (its child goes with it)
 * Every step prints what it returned; the exit code is 0 when every step succeeded.
 */
#include <windows.h>

#include <initguid.h> /* the class GUIDs below are defined here */

#include <devguid.h>
#include <newdev.h>
#include <setupapi.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static const WCHAR kBusHardwareId[] = L"ROOT\\FTBENCHUSB";

static int report(const char *step, BOOL ok) {
    DWORD error = ok ? 0 : GetLastError();
    printf("%s: %s (error %lu)\n", step, ok ? "ok" : "failed", (unsigned long)error);
    fflush(stdout);
    return ok ? 0 : 1;
}

static BOOL full_path(const char *path, WCHAR *out, DWORD chars) {
    WCHAR wide[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, MAX_PATH) == 0)
        return FALSE;
    return GetFullPathNameW(wide, chars, out, NULL) != 0;
}

static int create_root_device(void) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_SYSTEM, NULL);
    if (set == INVALID_HANDLE_VALUE)
        return report("create device list", FALSE);
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    int failed =
        report("create device info", SetupDiCreateDeviceInfoW(set, L"System", &GUID_DEVCLASS_SYSTEM, NULL,
                                                              NULL, DICD_GENERATE_ID, &device));
    if (!failed) {
        /* A multi-string: the id, then an empty string. */
        WCHAR ids[64];
        size_t length = wcslen(kBusHardwareId);
        memcpy(ids, kBusHardwareId, (length + 1) * sizeof(WCHAR));
        ids[length + 1] = 0;
        failed = report("set hardware id",
                        SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, (const BYTE *)ids,
                                                          (DWORD)((length + 2) * sizeof(WCHAR))));
    }
    if (!failed)
        failed = report("register device", SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device));
    SetupDiDestroyDeviceInfoList(set);
    return failed;
}

/* 1 when a present device has the hardware id, and then whether a service is installed on it. */
static int find_device(const WCHAR *hardware_id, BOOL *has_service) {
    HDEVINFO set = SetupDiGetClassDevsW(NULL, NULL, NULL, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return 0;
    int found = 0;
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &device); i++) {
        WCHAR ids[1024];
        DWORD type = 0;
        if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, &type, (BYTE *)ids,
                                               sizeof ids - 2 * sizeof(WCHAR), NULL))
            continue;
        ids[sizeof ids / sizeof ids[0] - 1] = 0;
        ids[sizeof ids / sizeof ids[0] - 2] = 0;
        for (const WCHAR *id = ids; *id != 0; id += wcslen(id) + 1) {
            if (_wcsicmp(id, hardware_id) == 0) {
                WCHAR service[256];
                *has_service = SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE, &type,
                                                                 (BYTE *)service, sizeof service, NULL) &&
                               service[0] != 0;
                found = 1;
                break;
            }
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

/* Removes every present device with the bus's hardware id, as the device manager's uninstall does. */
static int remove_bus(void) {
    HDEVINFO set = SetupDiGetClassDevsW(NULL, NULL, NULL, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return report("list devices", FALSE);
    int failed = 0, removed = 0;
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); i++) {
        WCHAR ids[1024];
        DWORD type = 0;
        if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, &type, (BYTE *)ids,
                                               sizeof ids - 2 * sizeof(WCHAR), NULL))
            continue;
        ids[sizeof ids / sizeof ids[0] - 1] = 0;
        if (_wcsicmp(ids, kBusHardwareId) != 0)
            continue;
        failed |= report("remove bus device", SetupDiCallClassInstaller(DIF_REMOVE, set, &device));
        removed++;
    }
    SetupDiDestroyDeviceInfoList(set);
    printf("bus devices removed: %d\n", removed);
    return failed || removed == 0;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--remove") == 0)
        return remove_bus();
    if (argc != 4) {
        fprintf(stderr, "usage: %s <bus INF> <port INF> <child hardware id> | --remove\n", argv[0]);
        return 2;
    }
    WCHAR bus_inf[MAX_PATH], port_inf[MAX_PATH], child_id[256];
    if (!full_path(argv[1], bus_inf, MAX_PATH) || !full_path(argv[2], port_inf, MAX_PATH) ||
        MultiByteToWideChar(CP_ACP, 0, argv[3], -1, child_id, 256) == 0) {
        fprintf(stderr, "%s: bad argument\n", argv[0]);
        return 2;
    }

    /* The port INF is not put into the INF store beforehand: the handset then arrives without a
       driver, and the port driver is installed on it below, once. (With the INF in the store the
       system's own installation on arrival and ours ran at the same time under Wine, and the
       driver file ended up empty.) */
    if (create_root_device() != 0)
        return 1;
    BOOL reboot = FALSE;
    if (report("install bus driver",
               UpdateDriverForPlugAndPlayDevicesW(NULL, kBusHardwareId, bus_inf, INSTALLFLAG_FORCE, &reboot)))
        return 1;

    /* The child appears once the bus driver has started and reported it. */
    BOOL has_service = FALSE;
    int present = 0;
    for (int waited = 0; waited < 60000 && !(present = find_device(child_id, &has_service)); waited += 100)
        Sleep(100);
    printf("child %s: %s\n", argv[3], present ? "present" : "not found");
    if (!present)
        return 1;
    if (!has_service) {
        /* Not bound by itself: install the port driver on it. */
        if (report("install port driver",
                   UpdateDriverForPlugAndPlayDevicesW(NULL, child_id, port_inf, INSTALLFLAG_FORCE, &reboot)))
            return 1;
    } else {
        printf("install port driver: bound on arrival\n");
    }
    fflush(stdout);
    return 0;
}
