// Memory card: mounts, and a test file written on it reads back the same.
#include "peripheral_cmds.h"

#include "agent_log.h"
#include "cmd_reply.h"

#include "handset/platform.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>

namespace {

constexpr const char *kBlockDir = "/dev/block/";
constexpr const char *kMountPoint = "/sdcard";
constexpr const char *kTestFile = "/sdcard/iiad_test.txt";
constexpr const char *kDefaultCard = "mmcblk1p1";
constexpr const char *kWholeCard = "/dev/block/mmcblk1";
constexpr const char kTestText[] = "hello world!";
constexpr size_t kTestLen = sizeof(kTestText) - 1;
constexpr unsigned long kMountFlags = MS_NODEV | MS_NOATIME | MS_NODIRATIME;
static_assert(kMountFlags == 0xC04);

struct CardChoice {
    char name[256];
    bool found;
};

void consider_entry(const char *name, void *ctx) {
    CardChoice *choice = static_cast<CardChoice *>(ctx);
    if (choice->found || std::strncmp(name, "mmcblk1", 7) != 0)
        return;
    if (std::strcmp(name, "mmcblk1p1") < 0 && std::strcmp(name, "mmcblk1p") > 0 &&
        std::strlen(name) < sizeof(choice->name)) {
        std::strcpy(choice->name, name);
        choice->found = true;
    }
}

bool memorycard_cmd_mount_sd() {
    CardChoice choice = {};
    hs::list_dir(kBlockDir, consider_entry, &choice);
    if (choice.found)
        LOGE("%s: sdcard: %s", __func__, choice.name);
    else
        std::strcpy(choice.name, kDefaultCard);
    hs::mkdir(kMountPoint, 0755);
    char source[300];
    std::snprintf(source, sizeof(source), "%s%s", kBlockDir, choice.name);
    if (hs::mount(source, kMountPoint, "vfat", kMountFlags, "") == 0)
        return true;
    return hs::mount(kWholeCard, kMountPoint, "vfat", kMountFlags, "") == 0;
}

// Writes the test file and reads it back; false on any failure.
bool round_trip() {
    hs::unlink(kTestFile);
    int fd = hs::open(kTestFile, O_RDWR | O_CREAT, 0666);
    if (fd < 0)
        return false;
    bool same = false;
    if (hs::write(fd, kTestText, kTestLen) == static_cast<ssize_t>(kTestLen)) {
        char back[33] = {};
        hs::lseek(fd, 0, SEEK_SET);
        same = hs::read(fd, back, 32) >= static_cast<ssize_t>(kTestLen) &&
               std::memcmp(back, kTestText, kTestLen) == 0;
    }
    hs::close(fd);
    return same;
}

int memorycard_cmd_execute(CmdInterface *thiz, Parcel *) {
    hs::umount(kMountPoint);
    bool passed = false;
    struct statfs st;
    if (memorycard_cmd_mount_sd() && hs::statfs(kMountPoint, &st) == 0 && st.f_blocks != 0)
        passed = round_trip(); // the test file stays on the card
    cmd_reply_verdict(thiz, passed);
    hs::umount(kMountPoint);
    return 0;
}

} // namespace

CmdInterface *memorycard_cmd_create(CmdListener *listener, int id) {
    return cmd_interface_new(listener, id, memorycard_cmd_execute, 0);
}
