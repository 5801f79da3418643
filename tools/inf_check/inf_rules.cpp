#include "inf_rules.h"

#include "usbcomm_accepted.h"
#include "usbcomm_settings.h"
#include "vcom_bulkin_size.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

namespace inf_check {

namespace {

// The Ports setup class.
constexpr const char *kPortsClassGuid = "{4d36e978-e325-11ce-bfc1-08002be10318}";
// The handset's USB serial interface, which brevicom serves; its product id is the first tallicom accepts.
constexpr DeviceId kHandsetSerialInterface{HandsetVendorId, HandsetSerialProductId};

enum class Kind {
    Version,
    Manufacturer,
    Models,
    Install,
    Hardware,
    Services,
    Service,
    Wdf,
    WdfInstall,
    Files,
    Registry,
    Strings,
    Disks,
    DiskFiles,
    Destinations
};

const std::map<Kind, std::set<std::string>> kDirectives = {
    {Kind::Version,
     {"signature", "class", "classguid", "provider", "driverver", "catalogfile", "layoutfile", "pnplockdown",
      "driverpackagetype", "driverpackagedisplayname"}},
    {Kind::Install,
     {"copyfiles",      "addreg",       "delreg",      "delfiles",        "renfiles",     "include",
      "needs",          "bitreg",       "addproperty", "delproperty",     "featurescore", "registerdlls",
      "unregisterdlls", "profileitems", "updateinis",  "updateinifields", "ini2reg",      "logconfig",
      "driverver",      "reboot",       "restart"}},
    {Kind::Hardware, {"addreg", "delreg", "bitreg", "include", "needs", "addproperty", "delproperty"}},
    {Kind::Services, {"addservice", "delservice", "include", "needs"}},
    {Kind::Service,
     {"displayname", "description", "servicetype", "starttype", "errorcontrol", "servicebinary", "startname",
      "addreg", "delreg", "bitreg", "loadordergroup", "dependencies", "security"}},
    {Kind::Wdf, {"kmdfservice"}},
    {Kind::WdfInstall, {"kmdflibraryversion"}},
};

bool is_hex4(const std::string &text, size_t at) {
    if (at + 4 > text.size())
        return false;
    for (size_t i = at; i < at + 4; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// USB\VID_xxxx&PID_xxxx, possibly followed by &MI_xx or &REV_xxxx.
std::optional<DeviceId> usb_id(const std::string &id) {
    const std::string upper_prefix = "usb\\vid_";
    const std::string low = lower(id);
    if (low.rfind(upper_prefix, 0) != 0 || !is_hex4(low, 8) || low.compare(12, 5, "&pid_") != 0 ||
        !is_hex4(low, 17))
        return std::nullopt;
    if (low.size() > 21 && low[21] != '&')
        return std::nullopt;
    return DeviceId{static_cast<uint16_t>(std::strtoul(low.substr(8, 4).c_str(), nullptr, 16)),
                    static_cast<uint16_t>(std::strtoul(low.substr(17, 4).c_str(), nullptr, 16))};
}

std::string id_text(DeviceId id) {
    char text[32];
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", id.vendor, id.product);
    return text;
}

std::optional<uint32_t> number(const std::string &text) {
    if (text.empty())
        return std::nullopt;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (*end != 0 || value > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

struct Checker {
    const InfFile &inf;
    const DriverProfile &profile;
    std::vector<std::string> broken;
    std::map<std::string, Kind> kinds; // lower-case section name -> how it was referenced
    std::set<std::string> copied_files, installs_checked;
    std::vector<const InfSection *> hardware_registry, service_registry;

    void fail(const std::string &text) { broken.push_back(text); }
    static std::string at(const InfLine &line) { return "line " + std::to_string(line.number) + ": "; }

    // A section named by another; missing is a broken rule.
    const InfSection *reference(const std::string &name, Kind kind, const std::string &by) {
        const InfSection *section = inf.find(name);
        if (!section) {
            fail(by + "names section [" + name + "], which is missing");
            return nullptr;
        }
        kinds.emplace(lower(section->name), kind);
        return section;
    }

    const InfLine *directive(const InfSection &section, const std::string &key) {
        for (const InfLine &line : section.lines)
            if (lower(line.key) == key)
                return &line;
        return nullptr;
    }

    void check_version() {
        const InfSection *version = reference("Version", Kind::Version, "the installer ");
        if (!version)
            return;
        for (const char *key : {"signature", "class", "classguid", "provider", "driverver"})
            if (!directive(*version, key))
                fail("[Version] has no " + std::string(key));
        if (const InfLine *signature = directive(*version, "signature");
            signature && !signature->values.empty()) {
            const std::string value = lower(signature->values[0]);
            if (value != "$windows nt$" && value != "$chicago$")
                fail(at(*signature) + "Signature " + signature->values[0] + " is not a known signature");
        }
        const InfLine *cls = directive(*version, "class");
        const InfLine *guid = directive(*version, "classguid");
        if (cls && guid && !cls->values.empty() && !guid->values.empty() &&
            (lower(cls->values[0]) != "ports" || lower(guid->values[0]) != kPortsClassGuid))
            fail(at(*cls) + "a COM port driver installs in the Ports class (" + kPortsClassGuid + ")");
    }

    void check_install(const std::string &name, const InfLine &by) {
        // Several devices share an install section; it is checked once.
        if (!installs_checked.insert(lower(name)).second)
            return;
        // The installer takes the most specific section for the platform.
        const InfSection *install = nullptr;
        for (const std::string &candidate : {name + "." + profile.platform, name + ".NT", name})
            if ((install = inf.find(candidate)))
                break;
        if (!install) {
            fail(at(by) + "install section " + name + " is missing (also decorated for " + profile.platform +
                 ")");
            return;
        }
        kinds.emplace(lower(install->name), Kind::Install);
        for (const InfLine &line : install->lines) {
            if (lower(line.key) != "copyfiles")
                continue;
            for (const std::string &files : line.values) {
                if (files.empty())
                    continue;
                if (files[0] == '@') { // one file named directly
                    copied_files.insert(lower(files.substr(1)));
                    continue;
                }
                if (const InfSection *list = reference(files, Kind::Files, at(line)))
                    for (const InfLine &file : list->lines)
                        if (!file.values.empty())
                            copied_files.insert(lower(file.values[0]));
            }
        }
        registry_of(*install, nullptr);

        if (const InfSection *hardware = inf.find(install->name + ".HW")) {
            kinds.emplace(lower(hardware->name), Kind::Hardware);
            registry_of(*hardware, &hardware_registry);
        }
        const InfSection *services = inf.find(install->name + ".Services");
        if (!services) {
            fail("[" + install->name + ".Services] is missing: nothing installs the driver's service");
        } else {
            kinds.emplace(lower(services->name), Kind::Services);
            check_services(*services);
        }
        const InfSection *wdf = inf.find(install->name + ".Wdf");
        if (wdf) {
            kinds.emplace(lower(wdf->name), Kind::Wdf);
            check_wdf(*wdf);
        } else if (!profile.kmdf_version.empty()) {
            fail("[" + install->name +
                 ".Wdf] is missing: the framework version the driver binds to is not named");
        }
        if (const InfSection *co = inf.find(install->name + ".CoInstallers")) {
            kinds.emplace(lower(co->name), Kind::Install);
            registry_of(*co, nullptr);
        }
    }

    void registry_of(const InfSection &section, std::vector<const InfSection *> *into) {
        for (const InfLine &line : section.lines)
            if (lower(line.key) == "addreg" || lower(line.key) == "delreg")
                for (const std::string &name : line.values)
                    if (const InfSection *registry = reference(name, Kind::Registry, at(line));
                        registry && into)
                        into->push_back(registry);
    }

    void check_services(const InfSection &services) {
        bool function_driver = false;
        for (const InfLine &line : services.lines) {
            if (lower(line.key) != "addservice")
                continue;
            if (line.values.size() < 3) {
                fail(at(line) + "AddService needs a name, flags and a service section");
                continue;
            }
            const auto flags = number(line.values[1]);
            if (!flags)
                fail(at(line) + "AddService flags " + line.values[1] + " are no number");
            if (lower(line.values[0]) != lower(profile.name))
                fail(at(line) + "the service is " + line.values[0] + ", not " + profile.name);
            else if (flags && (*flags & 0x2))
                function_driver = true;
            const InfSection *service = reference(line.values[2], Kind::Service, at(line));
            if (!service)
                continue;
            for (const char *key : {"servicetype", "starttype", "errorcontrol", "servicebinary"})
                if (!directive(*service, key))
                    fail("[" + service->name + "] has no " + key);
            if (const InfLine *binary = directive(*service, "servicebinary");
                binary && !binary->values.empty()) {
                const std::string path = lower(binary->values[0]);
                const std::string image = lower(profile.image);
                if (path.size() < image.size() + 1 ||
                    path.compare(path.size() - image.size() - 1, std::string::npos, "\\" + image) != 0)
                    fail(at(*binary) + "the service runs " + binary->values[0] + ", not " + profile.image);
            }
            registry_of(*service, &service_registry);
        }
        if (!function_driver)
            fail("[" + services.name + "] installs no " + profile.name +
                 " service as the device's function driver");
    }

    void check_wdf(const InfSection &wdf) {
        const InfLine *service = directive(wdf, "kmdfservice");
        if (!service || service->values.size() < 2) {
            fail("[" + wdf.name + "] has no KmdfService naming the service and its framework section");
            return;
        }
        if (lower(service->values[0]) != lower(profile.name))
            fail(at(*service) + "KmdfService names " + service->values[0] + ", not " + profile.name);
        const InfSection *section = reference(service->values[1], Kind::WdfInstall, at(*service));
        if (!section)
            return;
        const InfLine *version = directive(*section, "kmdflibraryversion");
        if (!version || version->values.empty())
            fail("[" + section->name + "] has no KmdfLibraryVersion");
        else if (profile.kmdf_version.empty())
            fail(at(*version) + profile.name + " is no framework driver");
        else if (version->values[0] != profile.kmdf_version)
            fail(at(*version) + "framework version " + version->values[0] + ", while the driver binds to " +
                 profile.kmdf_version);
    }

    void check_models() {
        const InfSection *manufacturer = reference("Manufacturer", Kind::Manufacturer, "the installer ");
        if (!manufacturer)
            return;
        std::vector<DeviceId> listed;
        bool platform_found = false;
        for (const InfLine &line : manufacturer->lines) {
            if (line.values.empty() || line.values[0].empty()) {
                fail(at(line) + "a manufacturer without a models section");
                continue;
            }
            const std::string models = line.values[0];
            for (size_t i = 1; i < line.values.size(); ++i) {
                const std::string decoration = line.values[i];
                const std::string base = lower(decoration.substr(0, decoration.find('.')));
                if (base == lower(profile.platform))
                    platform_found = true;
                const InfSection *section = reference(models + "." + decoration, Kind::Models, at(line));
                if (!section || base != lower(profile.platform))
                    continue;
                for (const InfLine &model : section->lines) {
                    if (model.values.size() < 2 || model.values[0].empty()) {
                        fail(at(model) + "a device without an install section or hardware id");
                        continue;
                    }
                    check_install(model.values[0], model);
                    for (size_t v = 1; v < model.values.size(); ++v) {
                        const auto id = usb_id(model.values[v]);
                        if (!id) {
                            fail(at(model) + model.values[v] + " is no USB device id");
                            continue;
                        }
                        const bool accepted =
                            std::any_of(profile.accepted.begin(), profile.accepted.end(), [&](DeviceId a) {
                                return a.vendor == id->vendor && a.product == id->product;
                            });
                        if (!accepted)
                            fail(at(model) + model.values[v] + " is a device " + profile.name +
                                 " does not accept");
                        listed.push_back(*id);
                    }
                }
            }
        }
        if (!platform_found)
            fail("[Manufacturer] has no models for " + profile.platform + ", the driver's platform");
        for (DeviceId id : profile.accepted) {
            const bool present = std::any_of(listed.begin(), listed.end(), [&](DeviceId l) {
                return l.vendor == id.vendor && l.product == id.product;
            });
            if (!present)
                fail(id_text(id) + ", which " + profile.name + " accepts, is not listed");
        }
    }

    void check_files() {
        const InfSection *disks = reference("SourceDisksNames", Kind::Disks, "the installer ");
        const InfSection *files = reference("SourceDisksFiles", Kind::DiskFiles, "the installer ");
        if (const InfSection *destinations =
                reference("DestinationDirs", Kind::Destinations, "the installer ")) {
            for (const InfLine &line : destinations->lines)
                if (lower(line.key) != "defaultdestdir" && !inf.find(line.key))
                    fail(at(line) + "DestinationDirs names section [" + line.key + "], which is missing");
        }
        std::set<std::string> disk_ids, source_files;
        if (disks)
            for (const InfLine &line : disks->lines)
                disk_ids.insert(line.key);
        if (files)
            for (const InfLine &line : files->lines) {
                source_files.insert(lower(line.key));
                if (line.values.empty() || !disk_ids.count(line.values[0]))
                    fail(at(line) + line.key + " lies on no disk of [SourceDisksNames]");
            }
        for (const std::string &file : copied_files)
            if (!source_files.count(file))
                fail(file + " is copied but not in [SourceDisksFiles]");
        if (!copied_files.count(lower(profile.image)))
            fail(profile.image + " is not copied");
    }

    // Every setting in one of the registry sections, with its default as a 32-bit number.
    void check_settings(const std::vector<Setting> &settings, const std::vector<const InfSection *> &sections,
                        const std::string &where) {
        for (const Setting &setting : settings) {
            const InfLine *found = nullptr;
            for (const InfSection *section : sections)
                for (const InfLine &line : section->lines)
                    if (line.values.size() >= 3 && lower(line.values[2]) == lower(setting.name))
                        found = &line;
            if (!found) {
                fail(setting.name + " is not written into the " + where);
                continue;
            }
            const auto flags = found->values.size() > 3 ? number(found->values[3]) : std::nullopt;
            const auto value = found->values.size() > 4 ? number(found->values[4]) : std::nullopt;
            if (!flags || (*flags & 0xFFFF0001u) != 0x00010001u)
                fail(at(*found) + setting.name + " is not written as a 32-bit number");
            else if (!value || *value != setting.value)
                fail(at(*found) + setting.name + " is not written with its default " +
                     std::to_string(setting.value));
        }
    }

    void check_registry_lines() {
        static const std::set<std::string> roots = {"hkr", "hklm", "hkcu", "hkcr", "hku"};
        for (const InfSection &section : inf.sections) {
            auto kind = kinds.find(lower(section.name));
            if (kind == kinds.end() || kind->second != Kind::Registry)
                continue;
            for (const InfLine &line : section.lines) {
                if (!line.key.empty() || line.values.empty() || !roots.count(lower(line.values[0])))
                    fail(at(line) + "a registry line starts with a root key (HKR, HKLM, HKCU, HKCR or HKU)");
                else if (line.values.size() > 3 && !line.values[3].empty() && !number(line.values[3]))
                    fail(at(line) + "registry flags " + line.values[3] + " are no number");
            }
        }
    }

    void check_directives() {
        for (const InfSection &section : inf.sections) {
            auto kind = kinds.find(lower(section.name));
            if (kind == kinds.end())
                continue;
            auto known = kDirectives.find(kind->second);
            if (known == kDirectives.end())
                continue;
            for (const InfLine &line : section.lines) {
                std::string key = lower(line.key);
                if (kind->second == Kind::Version && key.rfind("catalogfile.", 0) == 0)
                    key = "catalogfile";
                if (!known->second.count(key))
                    fail(at(line) + "[" + section.name + "] has an unknown directive " +
                         (line.key.empty() ? "(a line without '=')" : line.key));
            }
        }
    }

    void check_tokens() {
        const InfSection *strings = reference("Strings", Kind::Strings, "the installer ");
        std::set<std::string> defined;
        if (strings)
            for (const InfLine &line : strings->lines)
                defined.insert(lower(line.key));
        for (const InfSection &section : inf.sections) {
            if (lower(section.name).rfind("strings", 0) == 0)
                continue;
            for (const InfLine &line : section.lines) {
                const std::string &text = line.text;
                for (size_t begin = text.find('%'); begin != std::string::npos;) {
                    const size_t end = text.find('%', begin + 1);
                    if (end == std::string::npos) {
                        fail(at(line) + "a '%' without its closing '%'");
                        break;
                    }
                    const std::string token = text.substr(begin + 1, end - begin - 1);
                    const bool dirid = !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
                        return std::isdigit(static_cast<unsigned char>(c));
                    });
                    if (!token.empty() && !dirid && !defined.count(lower(token)))
                        fail(at(line) + "%" + token + "% is not defined in [Strings]");
                    begin = text.find('%', end + 1);
                }
            }
        }
    }

    void check_unreferenced() {
        for (const InfSection &section : inf.sections) {
            const std::string name = lower(section.name);
            if (name.rfind("strings.", 0) == 0 || name.rfind("sourcedisksnames.", 0) == 0 ||
                name.rfind("sourcedisksfiles.", 0) == 0)
                continue;
            if (!kinds.count(name))
                fail("[" + section.name + "] (line " + std::to_string(section.number) +
                     ") is referenced by nothing");
        }
    }

    void run() {
        for (const std::string &error : inf.errors)
            fail(error);
        check_version();
        check_models();
        check_files();
        check_settings(profile.device_settings, hardware_registry, "device's hardware key");
        check_settings(profile.service_settings, service_registry, "driver's service key");
        check_registry_lines();
        check_directives();
        check_tokens();
        check_unreferenced();
    }
};

} // namespace

std::optional<DriverProfile> driver_profile(const std::string &name) {
    if (name == "brevicom") {
        // Tracing is an option, off unless a user switches it on.
        return DriverProfile{"brevicom",
                             "NTamd64",
                             "brevicom.sys",
                             {kHandsetSerialInterface},
                             "",
                             {{VCOM_BULKIN_SIZE_VALUE_NAME, VCOM_BULKIN_SIZE_DEFAULT}},
                             {{"TraceFile", 0}}};
    }
    if (name == "tallicom") {
        DriverProfile profile{"tallicom", "NTx86", "tallicom.sys", {}, "1.9", {}, {}};
        for (const uint32_t *entry = AcceptedDevices; (*entry & 0xFFFFu) != 0; ++entry)
            profile.accepted.push_back(
                {static_cast<uint16_t>(*entry & 0xFFFFu), static_cast<uint16_t>(*entry >> 16)});
        profile.device_settings = {{"VendorRequestTimeoutValue", DefaultVendorRequestTimeoutSeconds},
                                   {"NorvaneVendorRequest", 0},
                                   {"CdcControlLineState", 0},
                                   {"UseContinuousRead", 0},
                                   {"RxFifoSize", DefaultRxFifoKiB}};
        return profile;
    }
    return std::nullopt;
}

std::vector<std::string> check_inf(const InfFile &inf, const DriverProfile &profile) {
    Checker checker{inf, profile, {}, {}, {}, {}, {}, {}};
    checker.run();
    return checker.broken;
}

} // namespace inf_check
