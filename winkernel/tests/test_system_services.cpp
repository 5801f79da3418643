// Registry, object namespace, device properties and interfaces, file calls, formatting and
// time conversion, as drivers use them.
#include "winkernel/testing.h"

#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

class SystemServices : public wk::KernelTest {};

UNICODE_STRING us(const std::u16string &text) {
    UNICODE_STRING s;
    s.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t *>(text.c_str()));
    s.Length = static_cast<USHORT>(text.size() * 2);
    s.MaximumLength = s.Length;
    return s;
}

TEST_F(SystemServices, QueryValueReportsTheNeededLengthOnShortBuffers) {
    const std::string key = wk::service_key_path("demo");
    wk::reg_set_string(key, "TraceFile", "on");
    std::u16string path = wk::to_utf16(key);
    UNICODE_STRING name = us(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE handle = nullptr;
    ASSERT_EQ(ZwOpenKey(&handle, KEY_READ, &attributes), STATUS_SUCCESS);
    std::u16string value_name_text = u"tracefile"; // names are case-insensitive
    UNICODE_STRING value_name = us(value_name_text);
    ULONG needed = 0;
    UCHAR buffer[64];
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    const ULONG data = 3 * sizeof(WCHAR); // "on" and its terminator
    EXPECT_EQ(ZwQueryValueKey(handle, &value_name, KeyValuePartialInformation, buffer, header - 1, &needed),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, header + data);
    EXPECT_EQ(ZwQueryValueKey(handle, &value_name, KeyValuePartialInformation, buffer, header + 1, &needed),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, header + data);
    ASSERT_EQ(
        ZwQueryValueKey(handle, &value_name, KeyValuePartialInformation, buffer, sizeof buffer, &needed),
        STATUS_SUCCESS);
    auto *info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    EXPECT_EQ(info->Type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(wk::to_utf8(reinterpret_cast<PCWSTR>(info->Data)), "on");
    // Full information places the data at DataOffset.
    ASSERT_EQ(ZwQueryValueKey(handle, &value_name, KeyValueFullInformation, buffer, sizeof buffer, &needed),
              STATUS_SUCCESS);
    auto *full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
    EXPECT_EQ(full->DataLength, data);
    EXPECT_EQ(wk::to_utf8(reinterpret_cast<PCWSTR>(buffer + full->DataOffset)), "on");
    std::u16string missing_text = u"Missing";
    UNICODE_STRING missing = us(missing_text);
    EXPECT_EQ(ZwQueryValueKey(handle, &missing, KeyValuePartialInformation, buffer, sizeof buffer, &needed),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(SystemServices, DeviceMapEntriesAndDeviceKeysAreVisibleToTests) {
    std::u16string value = u"COM7";
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", L"\\Device\\Port7", REG_SZ,
                                    const_cast<char16_t *>(value.c_str()),
                                    static_cast<ULONG>((value.size() + 1) * 2)),
              STATUS_SUCCESS);
    EXPECT_EQ(wk::reg_get_string(wk::serialcomm_key_path(), "\\Device\\Port7"),
              std::optional<std::string>("COM7"));
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", L"\\Device\\Port7"),
              STATUS_SUCCESS);
    EXPECT_FALSE(wk::reg_get_value(wk::serialcomm_key_path(), "\\Device\\Port7").has_value());

    wk::PdoDescription description;
    description.instance_path = "USB\\VID_1234&PID_5678\\7";
    PDEVICE_OBJECT pdo = wk::pnp_create_pdo(nullptr, description);
    wk::reg_set_string(wk::device_hardware_key_path(pdo), "PortName", "COM9");
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
    std::u16string port_text = u"PortName";
    UNICODE_STRING port = us(port_text);
    UCHAR buffer[64];
    ULONG needed = 0;
    ASSERT_EQ(ZwQueryValueKey(key, &port, KeyValuePartialInformation, buffer, sizeof buffer, &needed),
              STATUS_SUCCESS);
    EXPECT_EQ(
        wk::to_utf8(reinterpret_cast<PCWSTR>(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->Data)),
        "COM9");
    ZwClose(key);

    ULONG dword = 0;
    ULONG fallback = 17;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(L"RxFifoSize");
    table[0].EntryContext = &dword;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &fallback;
    table[0].DefaultLength = sizeof fallback;
    ASSERT_EQ(RtlQueryRegistryValues(
                  RTL_REGISTRY_ABSOLUTE,
                  reinterpret_cast<PCWSTR>(wk::to_utf16(wk::device_hardware_key_path(pdo)).c_str()), table,
                  nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(dword, 17u);
    wk::pnp_delete_pdo(pdo);
}

TEST_F(SystemServices, LinksResolveInEveryFormAndCollide) {
    PDEVICE_OBJECT pdo = wk::pnp_create_pdo(nullptr, wk::PdoDescription());
    std::u16string device_name = wk::to_utf16(wk::device_name(pdo));
    UNICODE_STRING target = us(device_name);
    UNICODE_STRING link = RTL_CONSTANT_STRING(L"\\DosDevices\\COM12");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    EXPECT_EQ(wk::ns_lookup_device("\\??\\COM12"), pdo);
    EXPECT_EQ(wk::ns_lookup_device("\\\\.\\com12"), pdo);
    EXPECT_EQ(wk::ns_link_target("\\??\\COM12"), std::optional<std::string>(wk::device_name(pdo)));
    UNICODE_STRING again = RTL_CONSTANT_STRING(L"\\??\\COM12");
    EXPECT_EQ(IoCreateUnprotectedSymbolicLink(&again, &target), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(IoDeleteSymbolicLink(&again), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(wk::ns_lookup_device("\\??\\COM12"), nullptr);
    wk::pnp_delete_pdo(pdo);
}

TEST_F(SystemServices, InterfacesAndPropertiesComeFromTheDescription) {
    wk::PdoDescription description;
    description.instance_path = "USB\\VID_1234&PID_5678\\7";
    description.class_name = "Ports";
    PDEVICE_OBJECT pdo = wk::pnp_create_pdo(nullptr, description);
    WCHAR buffer[64]; // 128 bytes
    ULONG length = 0;
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyClassName, sizeof buffer, buffer, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(wk::to_utf8(buffer), "Ports");
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyClassName, 4, buffer, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 12u);

    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &GUID_DEVINTERFACE_COMPORT, nullptr, &link), STATUS_SUCCESS);
    EXPECT_EQ(wk::to_utf8(link), "\\??\\USB#VID_1234&PID_5678#7#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(wk::ns_lookup_device(wk::to_utf8(link)), pdo);
    ASSERT_EQ(wk::device_interfaces(pdo).size(), 1u);
    EXPECT_TRUE(wk::device_interfaces(pdo)[0].enabled);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(wk::ns_lookup_device(wk::to_utf8(link)), nullptr);
    RtlFreeUnicodeString(&link);
    wk::pnp_delete_pdo(pdo);
}

TEST_F(SystemServices, LogFileAppendsUnderSystemRoot) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(L"\\SystemRoot\\System32\\Drivers\\kxtest.log");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    for (const char *line : {"first\n", "second\n"}) {
        HANDLE file = nullptr;
        IO_STATUS_BLOCK iosb;
        ASSERT_EQ(ZwCreateFile(&file, FILE_WRITE_DATA | FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &iosb,
                               nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN_IF,
                               FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH, nullptr, 0),
                  STATUS_SUCCESS);
        LARGE_INTEGER at_end;
        at_end.HighPart = -1;
        at_end.LowPart = FILE_WRITE_TO_END_OF_FILE;
        ASSERT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, const_cast<char *>(line),
                              static_cast<ULONG>(strlen(line)), &at_end, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, strlen(line));
        EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
    }
    std::ifstream in(wk::system_root() + "/system32/drivers/kxtest.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "first\nsecond\n");

    UNICODE_STRING escape = RTL_CONSTANT_STRING(L"\\SystemRoot\\..\\outside.log");
    InitializeObjectAttributes(&attributes, &escape, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK iosb;
    EXPECT_EQ(
        ZwCreateFile(&file, FILE_WRITE_DATA, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN_IF, 0, nullptr, 0),
        STATUS_OBJECT_NAME_INVALID);
}

TEST_F(SystemServices, KernelPrintingFollowsThePlatformConventions) {
    char out[16];
    // Exactly filling the buffer leaves no terminator; one more character does not fit at all.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(_snprintf(out, 4, "%s", "abcd"), 4);
    EXPECT_EQ(out[4], 'x');
    EXPECT_EQ(_snprintf(out, 4, "%s", "abcde"), -1);
    char line[128];
    UNICODE_STRING port = RTL_CONSTANT_STRING(L"COM7");
    ULONG status = 0xC0000120;
    LONGLONG big = 0x123456789LL;
    _snprintf(line, sizeof line, "<%ws> %wZ %08lx %I64x %ld", L"COM7", &port, status, big, -5L);
    EXPECT_STREQ(line, "<COM7> COM7 c0000120 123456789 -5");

    char small[6];
    EXPECT_EQ(RtlStringCbPrintfA(small, sizeof small, "%s", "truncated"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "trunc");
    WCHAR wide[8];
    EXPECT_EQ(RtlStringCchPrintfW(wide, 8, L"%s_%d", L"KX", 12), STATUS_SUCCESS);
    EXPECT_EQ(wk::to_utf8(wide), "KX_12");
    EXPECT_EQ(RtlStringCbCopyA(small, 0, "x"), STATUS_INVALID_PARAMETER);

    DbgPrint("hello %d\n", 3);
    ASSERT_FALSE(wk::debug_output().empty());
    EXPECT_EQ(wk::debug_output().back(), "hello 3\n");
}

TEST_F(SystemServices, TimeFieldsConvertBothWays) {
    LARGE_INTEGER unix_epoch;
    unix_epoch.QuadPart = 116444736000000000LL;
    TIME_FIELDS fields;
    RtlTimeToTimeFields(&unix_epoch, &fields);
    EXPECT_EQ(fields.Year, 1970);
    EXPECT_EQ(fields.Month, 1);
    EXPECT_EQ(fields.Day, 1);
    EXPECT_EQ(fields.Weekday, 4); // a Thursday
    TIME_FIELDS leap = {2024, 2, 29, 23, 59, 58, 999, 0};
    LARGE_INTEGER time;
    ASSERT_TRUE(RtlTimeFieldsToTime(&leap, &time));
    RtlTimeToTimeFields(&time, &fields);
    EXPECT_EQ(fields.Year, 2024);
    EXPECT_EQ(fields.Month, 2);
    EXPECT_EQ(fields.Day, 29);
    EXPECT_EQ(fields.Second, 58);
    EXPECT_EQ(fields.Milliseconds, 999);
    TIME_FIELDS bad = {2023, 2, 29, 0, 0, 0, 0, 0};
    EXPECT_FALSE(RtlTimeFieldsToTime(&bad, &time));
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LONGLONG unix_seconds = (now.QuadPart - unix_epoch.QuadPart) / 10000000;
    EXPECT_LT(std::llabs(unix_seconds - static_cast<LONGLONG>(::time(nullptr))), 5);
}

} // namespace
