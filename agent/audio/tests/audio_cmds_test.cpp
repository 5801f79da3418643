#include "audio_test_fixture.h"
#include "command_table.h"

#include "audio_cmds.h"
#include "cmd_listener.h"
#include "run_bits.h"
#include "tone_image.h"

namespace {

struct CommandCase {
    const char *name;
    CmdCreateFn create;
    int id;
    std::vector<uint32_t> codes; // in the order sent
    std::vector<std::string> shell;
    int64_t lasts_ms;
};

const CommandCase kCommands[] = {
    {"ring",
     ring_cmd_create,
     0x09,
     {6, 2},
     {"tinymix 36 1", "tinymix 37 1", "tinymix 36 0", "tinymix 37 0"},
     740},
    {"receive",
     receive_cmd_create,
     0x07,
     {6, 7, 2},
     {"tinymix 4 13", "tinymix 5 10", "tinymix 6 10", "tinymix 38 1", "tinymix 32 1", "tinymix 29 1",
      "tinymix 39 1", "tinymix 38 0", "tinymix 3 12", "tinymix 2 12"},
     1290},
    {"phone_loopback", phone_loopback_cmd_create, 0x02, {6, 2}, {}, 1000},
    {"headset_loopback", headset_loopback_cmd_create, 0x03, {6, 2}, {}, 1200},
};

void PrintTo(const CommandCase &c, std::ostream *os) {
    *os << c.name;
}

class AudioCmdTest : public AudioTest, public ::testing::WithParamInterface<CommandCase> {
  protected:
    void SetUp() override {
        AudioTest::SetUp();
        listener = cmd_listener_create();
        ASSERT_NE(listener, nullptr);
        cmd = command_table_create(listener, GetParam().create);
        ASSERT_NE(cmd, nullptr);
        port->take();
        shell_records.clear();
    }
    void TearDown() override {
        cmd->destroy(cmd);
        // The table's Wi-Fi scan records its shell commands into this fixture: it must end before the
        // fixture.
        cmd_listener_release_commands(listener);
        cmd_listener_destroy(listener);
        AudioTest::TearDown();
    }
    CmdListener *listener = nullptr;
    CmdInterface *cmd = nullptr;
};

TEST_P(AudioCmdTest, SendsItsStepsAndSetsTheMixer) {
    const CommandCase &c = GetParam();
    EXPECT_EQ(cmd->id, c.id);
    int64_t t0 = fake.now_ms();
    cmd->execute(cmd, nullptr);
    EXPECT_EQ(fake.now_ms() - t0, c.lasts_ms);
    EXPECT_EQ(own_commands(), c.shell);
    std::vector<Frame> frames = split_frames(port->take(14 * c.codes.size(), 2000));
    ASSERT_EQ(frames.size(), c.codes.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        Bytes expected =
            make_frame(0x46, static_cast<uint8_t>(c.id), {static_cast<uint8_t>(c.codes[i]), 0, 0, 0});
        EXPECT_EQ(hex(frames[i].raw), hex(expected));
    }
    EXPECT_TRUE(activity_commands().empty()); // the sound itself belongs to the activity
}

TEST_P(AudioCmdTest, OperatorJudgedPassBitHoldsForFourRuns) {
    const CommandCase &c = GetParam();
    for (int run = 1; run <= 5; ++run) {
        cmd->execute(cmd, nullptr);
        EXPECT_EQ((pass_bits >> c.id) & 1u, run <= 4 ? 1u : 0u) << "run " << run;
    }
    EXPECT_EQ(pass_bits & ~(1u << c.id), 0u);
}

INSTANTIATE_TEST_SUITE_P(Commands, AudioCmdTest, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<CommandCase> &info) { return info.param.name; });

// A data store that takes only part of a large write, once or always.
class PartialWrites : public hs::fake::Node {
  public:
    bool always = false;
    bool done_once = false;
    ssize_t write(uint64_t &pos, const void *buf, size_t count) override {
        if (always) {
            errno = ENOSPC;
            return pos >= 1000 ? -1 : Node::write(pos, buf, std::min<size_t>(count, 1000 - pos));
        }
        if (!done_once && count > 1000) {
            done_once = true;
            return Node::write(pos, buf, 1000);
        }
        return Node::write(pos, buf, count);
    }
};

class ToneFileTest : public AgentTest {};

TEST_F(ToneFileTest, CreationWritesBothFilesFromTheImageOnce) {
    fake.add_dir("/data");
    CmdListener *listener = cmd_listener_create(); // creates every command, the two tone commands among them
    ASSERT_NE(listener, nullptr);
    Bytes image(kToneImageSize);
    tone_image_fill(image.data(), image.size());
    hs::fake::Node *ring = fake.find("/data/auto_ring.wav");
    hs::fake::Node *rec = fake.find("/data/auto_rec.wav");
    ASSERT_NE(ring, nullptr);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(ring->data, Bytes(image.begin(), image.begin() + 300000));
    EXPECT_EQ(rec->data, image);

    // Present from an earlier run: kept, whatever it holds.
    fake.add_text("/data/auto_ring.wav", "not a tone");
    CmdInterface *again = command_table_create(listener, ring_cmd_create);
    EXPECT_EQ(fake.text_of("/data/auto_ring.wav"), "not a tone");
    again->destroy(again);
    cmd_listener_destroy(listener);
}

TEST_F(ToneFileTest, ShortWritesAreCarriedOnAndFailedFilesRemoved) {
    fake.add_dir("/data");
    Bytes image(kToneImageSize);
    tone_image_fill(image.data(), image.size());

    // Storage that takes only part of the first write: the rest follows.
    auto partial = std::make_shared<PartialWrites>();
    fake.add_node("/data/auto_rec.wav", partial);
    tone_file_write("/data/auto_rec.wav", kReceiverWavSize);
    EXPECT_EQ(partial->data, image);
    EXPECT_FALSE(fake.log_contains("fwrite wav data fail"));

    // Storage that fills up part way: the broken file is removed, so the next start writes it again.
    auto full = std::make_shared<PartialWrites>();
    full->always = true;
    fake.add_node("/data/auto_ring.wav", full);
    tone_file_write("/data/auto_ring.wav", kRingWavSize);
    EXPECT_TRUE(fake.log_contains("ring_test_create_wav: fwrite wav data fail"));
    EXPECT_EQ(fake.find("/data/auto_ring.wav"), nullptr);
    ring_test_create_wav("/data/auto_ring.wav", kRingWavSize);
    ASSERT_NE(fake.find("/data/auto_ring.wav"), nullptr);
    EXPECT_EQ(fake.find("/data/auto_ring.wav")->data, Bytes(image.begin(), image.begin() + kRingWavSize));
}

TEST_F(ToneFileTest, NoDataDirectoryIsLogged) {
    ring_test_create_wav("/data/auto_ring.wav", kRingWavSize);
    EXPECT_TRUE(fake.log_contains("ring_test_create_wav: open /data/auto_ring.wav fail"));
}

} // namespace
