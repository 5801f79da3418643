#include "autobit.h"

#include "record_layout.h"

#include "agent_log.h"
#include "log_run.h"
#include "run_bits.h"

#include "handset/platform.h"
#include "handset/properties.h"

#include <cstring>
#include <fcntl.h>

using namespace record_layout;

namespace {

// Pause after each write of the record, giving the storage time to settle before it is read back.
constexpr unsigned kSettleMs = 200;
constexpr int kVerifyAttempts = 4;

// Set once this process has written the first-run flag, so a second call resets the record again.
int first_written = 0;

ssize_t read_at(int fd, long long offset, void *buf, size_t count) {
    if (hs::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return -1;
    return hs::read(fd, buf, count);
}

ssize_t write_at(int fd, long long offset, const void *buf, size_t count) {
    if (hs::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return -1;
    return hs::write(fd, buf, count);
}

// Reads the first-run flag byte; false (after logging) when it cannot be read.
bool read_first_flag(uint8_t *flag) {
    int fd = hs::open(kPartition, O_RDONLY);
    if (fd < 0) {
        LOGE("Check first_flag Fail when open file\n");
        return false;
    }
    if (read_at(fd, kFirstRunFlagOffset, flag, 1) != 1) {
        LOGE("read firstbit fail\n");
        hs::close(fd);
        return false;
    }
    hs::close(fd);
    LOGE("first_flag = 0x%x\n", *flag);
    return true;
}

// Erases the record and syncs it; false (after logging) when it is not on storage.
bool reset_record() {
    LOGE("set all autobit to 1\n");
    uint8_t record[kRecordSize];
    std::memset(record, 0xFF, sizeof(record));
    int fd = hs::open(kPartition, O_RDWR);
    if (fd < 0) {
        LOGE("saving bit fail when open file\n");
        return false;
    }
    bool written =
        write_at(fd, kRecordOffset, record, sizeof(record)) == static_cast<ssize_t>(sizeof(record));
    if (!written)
        LOGE("read autobit fail\n");
    else if (hs::fsync(fd) != 0)
        written = false;
    hs::close(fd);
    return written;
}

// This run's results merged into the record as read. Ids are walked from the highest down; the camera pair is
// decided as soon as the walk reaches the first camera, and the proximity copies follow the proximity test.
// A line per received test, as one run: late in a session that is most of the tests, on every frame.
void merge_run(uint8_t *record, uint32_t received, uint32_t passed) {
    LogRun lines;
    const bool both_cameras =
        (received & (1u << kCamera0Test)) != 0 && (received & (1u << kCamera1Test)) != 0;
    const bool cameras_passed = (passed & (1u << kCamera0Test)) != 0 && (passed & (1u << kCamera1Test)) != 0;
    for (int i = kHighestTestBit; i >= 0; --i) {
        if ((received & (1u << i)) == 0)
            continue;
        if (both_cameras && i <= kCamera0Test) {
            set_map_bit(record, kTestedMapStart, kCameraPairBit, false);
            set_map_bit(record, kFailMapStart, kCameraPairBit, !cameras_passed);
        }
        const bool ok = (passed & (1u << i)) != 0;
        if (i == kProximityTest) {
            set_map_bit(record, kTestedMapStart, kProximityCopyBitA, false);
            set_map_bit(record, kTestedMapStart, kProximityCopyBitB, false);
            set_map_bit(record, kFailMapStart, kProximityCopyBitA, !ok);
            set_map_bit(record, kFailMapStart, kProximityCopyBitB, !ok);
        }
        set_map_bit(record, kTestedMapStart, i, false);
        set_map_bit(record, kFailMapStart, i, !ok);
        if (ok)
            log_run_add(&lines, "sub_cmd = %d  suc", i);
        else
            log_run_add(&lines, "sub_num = %d  fail", i);
    }
    log_run_flush(&lines);
}

void store_verdict(uint8_t *record, uint32_t support) {
    const uint32_t counted = support & kStorableBits;
    bool all_passed = true;
    for (int i = kHighestTestBit; i >= 0; --i) {
        if ((counted & (1u << i)) != 0 && map_bit(record, kFailMapStart, i))
            all_passed = false;
    }
    const uint8_t nibble = all_passed ? kVerdictAllPassed : kVerdictNotAllPassed;
    record[kVerdictByte] = static_cast<uint8_t>((nibble << 4) | (record[kVerdictByte] & 0x0F));
}

// Reads the record back and rewrites it until it reads back as written, a bounded number of times. The whole
// record is compared: the test bits and the verdict live past its first bytes.
void verify_record(const uint8_t *record) {
    for (int count = kVerifyAttempts; count >= 1; --count) {
        int fd = hs::open(kPartition, O_RDWR);
        if (fd < 0) {
            LOGE("saving bit fail when open file\n");
            return;
        }
        uint8_t back[kRecordSize];
        std::memset(back, 0, sizeof(back));
        ssize_t n = read_at(fd, kRecordOffset, back, sizeof(back));
        if (n == static_cast<ssize_t>(sizeof(back)) && std::memcmp(back, record, sizeof(back)) == 0) {
            hs::fsync(fd);
            hs::close(fd);
            return;
        }
        write_at(fd, kRecordOffset, record, kRecordSize);
        hs::fsync(fd);
        hs::close(fd);
        hs::sleep_ms(kSettleMs);
        LOGE("count_w=%d\n", count);
    }
}

} // namespace

// The support properties in one listing of all properties: on a handset each look-up starts a process, and
// the record is rewritten after every frame. A property that is not listed reads as "", as property_get
// would return it.
uint32_t autobit_support_bits() {
    struct Found {
        bool is_false[kSupportPropertyCount] = {};
    } found;
    property_list(
        [](const char *name, const char *value, void *cookie) {
            Found *f = static_cast<Found *>(cookie);
            for (size_t row = 0; row < kSupportPropertyCount; ++row) {
                if (std::strcmp(name, kSupportProperties[row].name) == 0)
                    f->is_false[row] = std::strcmp(value, "false") == 0; // a later listing of a name wins
            }
        },
        &found);
    uint32_t support = kSupportAll;
    // Rows only ever clear bits, so the order they are read in does not matter; last to first it is.
    for (size_t row = kSupportPropertyCount; row > 0; --row) {
        if (found.is_false[row - 1])
            support &= ~(1u << kSupportProperties[row - 1].bit);
    }
    return support;
}

// The record is reset and on storage before the flag says it was: a power cut between the two then leaves a
// fresh handset unflagged, to be reset again at its next start, rather than flagged over an old partition's
// contents (whose zero bits would read as tests passed).
void autobit_first_init() {
    if (first_written != 0) {
        reset_record();
        return;
    }
    uint8_t flag = 0;
    if (!read_first_flag(&flag))
        return;
    if (flag != kFirstRunFlagSet) {
        if (!reset_record())
            return; // not flagged: the next start tries again
        int fd = hs::open(kPartition, O_RDWR);
        if (fd < 0) {
            LOGE("write first flag fail\n");
            return;
        }
        const uint8_t set = kFirstRunFlagSet;
        if (write_at(fd, kFirstRunFlagOffset, &set, 1) != 1) {
            LOGE("write first flag fail\n");
            hs::close(fd);
            return;
        }
        first_written = 1;
        hs::fsync(fd);
        hs::close(fd);
    }
    // Read back for the log. An initialised handset keeps its record: results accumulate across starts.
    read_first_flag(&flag);
}

void autobit_update() {
    uint8_t record[kRecordSize];
    std::memset(record, 0xFF, sizeof(record));
    int fd = hs::open(kPartition, O_RDWR);
    if (fd < 0) {
        LOGE("saving bit fail when open file\n");
        return;
    }
    if (read_at(fd, kRecordOffset, record, sizeof(record)) < static_cast<ssize_t>(sizeof(record))) {
        LOGE("read autobit fail\n");
        hs::close(fd);
        return;
    }

    merge_run(record, recv_bits & kStorableBits, pass_bits & kStorableBits);
    const uint32_t support = autobit_support_bits();
    LOGE("support_bit=%x\n", support);
    store_verdict(record, support);

    if (write_at(fd, kRecordOffset, record, sizeof(record)) == static_cast<ssize_t>(sizeof(record)))
        LOGE("autobit write done\n");
    hs::fsync(fd);
    hs::close(fd);
    hs::sleep_ms(kSettleMs);

    verify_record(record);
}

void autobit_reset_process_state() {
    first_written = 0;
}
