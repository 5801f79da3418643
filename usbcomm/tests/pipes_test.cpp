#include <gtest/gtest.h>

#include <vector>

#include "usbcomm_pipes.h"

namespace {

USBCOMM_PIPE_CHOICE choose(const std::vector<USBCOMM_PIPE_DESC> &pipes) {
    return ChooseBulkPipes(pipes.data(), (uint8_t)pipes.size());
}

TEST(PipeChoice, InterruptEndpointIsIgnored) {
    std::vector<USBCOMM_PIPE_DESC> pipes = {
        {UsbCommPipeOther, 0x83}, {UsbCommPipeBulk, 0x81}, {UsbCommPipeBulk, 0x02}};
    USBCOMM_PIPE_CHOICE c = choose(pipes);
    EXPECT_EQ(c.BulkIn, 1);
    EXPECT_EQ(c.BulkOut, 2);
    EXPECT_TRUE(PipeChoiceUsable(&c, 3));
}

TEST(PipeChoice, LaterBulkPipeOfSameDirectionWins) {
    std::vector<USBCOMM_PIPE_DESC> pipes = {
        {UsbCommPipeBulk, 0x81}, {UsbCommPipeBulk, 0x01}, {UsbCommPipeBulk, 0x82}, {UsbCommPipeBulk, 0x03}};
    USBCOMM_PIPE_CHOICE c = choose(pipes);
    EXPECT_EQ(c.BulkIn, 2);
    EXPECT_EQ(c.BulkOut, 3);
}

TEST(PipeChoice, UnusableInterfaces) {
    struct Case {
        const char *what;
        std::vector<USBCOMM_PIPE_DESC> pipes;
    } cases[] = {
        {"no pipes", {}},
        {"one bulk pipe", {{UsbCommPipeBulk, 0x81}}},
        {"two bulk IN", {{UsbCommPipeBulk, 0x81}, {UsbCommPipeBulk, 0x82}}},
        {"two bulk OUT", {{UsbCommPipeBulk, 0x01}, {UsbCommPipeBulk, 0x02}}},
        {"interrupt IN instead of bulk IN", {{UsbCommPipeOther, 0x81}, {UsbCommPipeBulk, 0x02}}},
    };
    for (const Case &c : cases) {
        USBCOMM_PIPE_CHOICE choice = choose(c.pipes);
        EXPECT_FALSE(PipeChoiceUsable(&choice, (uint8_t)c.pipes.size())) << c.what;
    }
}

} // namespace
