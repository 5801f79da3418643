/*
 * Keeps the table of agent commands and looks entries up by name or hexadecimal sub cmd. Both
 * functions work on one static table, so the pointers handed out stay valid while the program runs
 * and plans can hold them instead of copies. The table's order matters, because the default plan
 * is built by walking it.
 */
#include "test_catalogue.h"

#include <cctype>
#include <cstdlib>

namespace station {

const std::vector<CatalogueTest> &catalogue() {
    // Names follow the agent's commands; the three placeholders and the two cameras share a command there,
    // so their names here carry the sub cmd or the camera.
    static const std::vector<CatalogueTest> tests = {
        {0x00, "version_info", {0}, {}, Judge::query, nullptr},
        {0xFF, "getoption", {0}, {}, Judge::query, nullptr},
        {0x01,
         "backlight_cmd",
         {6, 7, 2},
         {},
         Judge::operator_,
         "Did the display backlight go off, full and off?"},
        {0x02,
         "phone_loopback_cmd",
         {6, 2},
         {},
         Judge::operator_,
         "Did the earpiece play back the microphone?"},
        {0x03,
         "headset_loopback_cmd",
         {6, 2},
         {},
         Judge::operator_,
         "Did the headset play back its microphone?"},
        {0x05, "keypress_cmd", {6, 0}, {}, Judge::agent, nullptr},
        {0x04, "eeprom_cmd", {0}, {}, Judge::agent, nullptr},
        {0x06, "vibrator_cmd", {6, 7, 2}, {}, Judge::operator_, "Did the handset vibrate?"},
        {0x07, "receive_cmd", {6, 7, 2}, {}, Judge::operator_, "Did the earpiece play a tone?"},
        {0x08, "lcd_cmd", {0}, {}, Judge::agent, nullptr},
        {0x09, "ring_cmd", {6, 2}, {}, Judge::operator_, "Did the loudspeaker play a tone?"},
        {0x0A, "headset_cmd", {6, 0}, {}, Judge::agent, nullptr},
        {0x14, "cft_cmd", {0}, {}, Judge::agent, nullptr},
        {0x16,
         "sensor_switch_cmd",
         {6, 7, 2},
         {},
         Judge::operator_,
         "Did the sensor light go off, on and off?"},
        {0x0D, "reserved_0d", {0}, {}, Judge::placeholder, nullptr},
        {0x17, "psensor_cmd", {0}, {}, Judge::agent, nullptr},
        {0x18, "charge_cmd", {0}, {}, Judge::agent, nullptr},
        {0x0F, "fm_cmd", {0}, {}, Judge::agent, nullptr},
        {0x0C, "memorycard_cmd", {0}, {}, Judge::agent, nullptr},
        {0x0B, "rtc_cmd", {0}, {}, Judge::agent, nullptr},
        {0x10, "camera0_cmd", {0}, {}, Judge::agent, nullptr},
        {0x11, "camera1_cmd", {0}, {}, Judge::agent, nullptr},
        {0x15, "gsensor_cmd", {0}, {}, Judge::agent, nullptr},
        {0x1A, "sim_cmd", {0}, {}, Judge::agent, nullptr},
        {0x0E, "bluetooth_cmd", {0}, {}, Judge::agent, nullptr},
        {0x19, "wifi_cmd", {0}, {}, Judge::agent, nullptr},
        {0x1C, "saved_flag_cmd", {0}, {2}, Judge::query, nullptr},
        {0x12, "reserved_12", {0}, {}, Judge::placeholder, nullptr},
        {0x1B, "keybl_cmd", {6, 2}, {}, Judge::operator_, "Did the keyboard backlight go full and off?"},
        {0x13, "reserved_13", {0}, {}, Judge::placeholder, nullptr},
    };
    return tests;
}

// Names are tried first and must match exactly, case included. Only text that is no name is read
// as a number, always in base 16: "10" finds camera0_cmd (0x10), not the entry for decimal ten.
const CatalogueTest *find_test(const std::string &name_or_sub) {
    for (const CatalogueTest &t : catalogue())
        if (name_or_sub == t.name)
            return &t;
    // Four characters are enough for "0x" and two digits. Refusing empty text here also keeps the
    // look at the first character below meaningful.
    if (name_or_sub.empty() || name_or_sub.size() > 4)
        return nullptr;
    // strtoul would skip leading spaces and accept a sign, so " 6" or "-1" has to be stopped
    // before it.
    if (!std::isxdigit(static_cast<unsigned char>(name_or_sub[0])))
        return nullptr;
    char *end = nullptr;
    unsigned long sub = std::strtoul(name_or_sub.c_str(), &end, 16);
    // All of the text must be used up: "0x" alone stops at the x and "6z" at the z. Four digits
    // without a prefix can still be too large, as "1234" is 0x1234.
    if (*end != '\0' || sub > 0xFF)
        return nullptr;
    for (const CatalogueTest &t : catalogue())
        if (t.sub_cmd == sub)
            return &t;
    // A well-formed number that no entry carries, such as "0x20", ends here.
    return nullptr;
}

} // namespace station
