#include "input_device.h"

#include "agent_log.h"

#include "handset/input_event.h"
#include "handset/platform.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kInputDir = "/dev/input";

struct Search {
    const char *name;
    int flags;
    int fd;
};

void try_entry(const char *entry, void *ctx) {
    Search *search = static_cast<Search *>(ctx);
    if (search->fd >= 0)
        return; // found already; the rest of the directory is not opened
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof(path), "%s/%s", kInputDir, entry) >= static_cast<int>(sizeof(path)))
        return;
    int fd = hs::open(path, search->flags);
    if (fd < 0)
        return;
    char devname[80] = {};
    if (hs::ioctl(fd, eviocgname(sizeof(devname) - 1), devname) < 0)
        devname[0] = '\0';
    if (std::strcmp(devname, search->name) == 0) {
        LOGD("Using %s (name = %s)", path, devname);
        search->fd = fd;
        return;
    }
    hs::close(fd);
}

} // namespace

int open_input_by_name(const char *name, int flags) {
    if (name == nullptr)
        return -1;
    Search search = {name, flags, -1};
    if (hs::list_dir(kInputDir, try_entry, &search) != 0)
        return -1;
    return search.fd;
}
