#include "json_line.h"

#include <gtest/gtest.h>

namespace winsim {
namespace {

TEST(JsonLine, FieldsInOrderWithTheFixedLayout) {
    JsonObject line;
    line.add("op", "read")
        .add_status("status", "code", static_cast<int32_t>(0x80000011))
        .add("information", int64_t{2});
    line.add("data", JsonValue::hex({0x4F, 0x0a}));
    EXPECT_EQ(line.text(), "{\"op\": \"read\", \"status\": \"STATUS_DEVICE_BUSY\", \"code\": \"0x80000011\", "
                           "\"information\": 2, \"data\": \"4F0A\"}");
}

TEST(JsonLine, OtherStatusFieldsCarryTheirOwnCodeName) {
    JsonObject line;
    line.add_status("start", "start_code", static_cast<int32_t>(0xC0000001));
    EXPECT_EQ(line.text(), "{\"start\": \"STATUS_UNSUCCESSFUL\", \"start_code\": \"0xC0000001\"}");
}

TEST(JsonLine, StringsAreEscapedSoEveryLineStaysOneLineOfAscii) {
    EXPECT_EQ(json_quote("\\Device\\KXVCOM_COM7_1"), "\"\\\\Device\\\\KXVCOM_COM7_1\"");
    EXPECT_EQ(json_quote("a\"b\nc\rd\te"), "\"a\\\"b\\nc\\rd\\te\"");
    EXPECT_EQ(json_quote(std::string("\x01\x7f\xff", 3)), "\"\\u0001\\u007f\\u00ff\"");
}

TEST(JsonLine, ArraysNestedObjectsAndNull) {
    JsonObject inner;
    inner.add("type", int64_t{33}).add("ok", true);
    JsonObject line;
    line.add("requests", JsonValue::array({inner.value(), inner.value()}))
        .add("lines", JsonValue::strings({"x", "y"}))
        .add("target", JsonValue::null())
        .add("empty", JsonValue::array({}))
        .add("values", JsonObject().value());
    EXPECT_EQ(line.text(), "{\"requests\": [{\"type\": 33, \"ok\": true}, {\"type\": 33, \"ok\": true}], "
                           "\"lines\": [\"x\", \"y\"], \"target\": null, \"empty\": [], \"values\": {}}");
}

} // namespace
} // namespace winsim
