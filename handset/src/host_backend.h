// The handset simulated on a development machine: the real calls, with every absolute handset path mapped under a
// root directory, and properties, the log and the shell kept in plain files under that root.
#pragma once

#include "device_backend.h"

#include <mutex>
#include <string>

namespace hs {

class HostBackend : public DeviceBackend {
  public:
    explicit HostBackend(std::string root);

    // DIR + path for absolute paths; relative paths are left as they are.
    std::string map(const char *path) const;
    const std::string &root() const { return root_; }

    int open(const char *path, int flags, mode_t mode) override;
    int stat(const char *path, struct stat *st) override;
    int access(const char *path, int mode) override;
    int unlink(const char *path) override;
    int mkdir(const char *path, mode_t mode) override;
    int list_dir(const char *path, void (*each)(const char *name, void *ctx), void *ctx) override;
    int mount(const char *source, const char *target, const char *fstype, unsigned long flags,
              const void *data) override;
    int umount(const char *target) override;
    int statfs(const char *path, struct statfs *buf) override;
    int system(const char *command) override;
    int property_get(const char *key, char *value, const char *default_value) override;
    int property_set(const char *key, const char *value) override;
    void log_write(int priority, const char *tag, const char *message) override;

  private:
    std::string root_;
    std::mutex files_lock_; // properties, log and shell.log are written from several threads
};

} // namespace hs
