#include "partition_backends.h"

#include "record_layout.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FakeBench : public PartitionBench {
  public:
    FakeBench() { hs::set_backend(&fake_); }
    ~FakeBench() override { hs::set_backend(nullptr); }
    const char *name() const override { return "fake"; }
    void make_partition(uint8_t fill, size_t size) override {
        fake_.add_file(record_layout::kPartition, Bytes(size, fill));
    }
    size_t partition_size() override { return fake_.find(record_layout::kPartition)->data.size(); }
    void remove_partition() override { fake_.remove(record_layout::kPartition); }
    void poke(long long offset, const Bytes &bytes) override {
        Bytes &data = fake_.find(record_layout::kPartition)->data;
        std::copy(bytes.begin(), bytes.end(), data.begin() + offset);
    }
    Bytes peek(long long offset, size_t count) override {
        const Bytes &data = fake_.find(record_layout::kPartition)->data;
        return Bytes(data.begin() + offset, data.begin() + offset + static_cast<long long>(count));
    }
    void set_property(const std::string &key, const std::string &value) override {
        fake_.properties[key] = value;
    }
    size_t log_count(const std::string &text) override { return fake_.log_count(text); }
    int64_t slept_ms() override { return fake_.now_ms(); }

  private:
    hs::fake::FakePlatform fake_;
};

// The host backend with its sleeps taken over: everything else is the real thing on real files.
class VirtualTimeHost : public hs::Backend {
  public:
    explicit VirtualTimeHost(hs::Backend *host) : h_(host) {}
    int64_t slept = 0;

    int open(const char *p, int f, mode_t m) override { return h_->open(p, f, m); }
    int close(int fd) override { return h_->close(fd); }
    ssize_t read(int fd, void *b, size_t n) override { return h_->read(fd, b, n); }
    ssize_t write(int fd, const void *b, size_t n) override { return h_->write(fd, b, n); }
    off_t lseek(int fd, off_t o, int w) override { return h_->lseek(fd, o, w); }
    int fsync(int fd) override { return h_->fsync(fd); }
    int stat(const char *p, struct stat *st) override { return h_->stat(p, st); }
    int access(const char *p, int m) override { return h_->access(p, m); }
    int unlink(const char *p) override { return h_->unlink(p); }
    int mkdir(const char *p, mode_t m) override { return h_->mkdir(p, m); }
    int list_dir(const char *p, void (*each)(const char *, void *), void *ctx) override {
        return h_->list_dir(p, each, ctx);
    }
    int ioctl(int fd, unsigned long r, void *a) override { return h_->ioctl(fd, r, a); }
    int tcgetattr(int fd, struct termios *t) override { return h_->tcgetattr(fd, t); }
    int tcsetattr(int fd, int a, const struct termios *t) override { return h_->tcsetattr(fd, a, t); }
    int tcflush(int fd, int q) override { return h_->tcflush(fd, q); }
    int poll(struct pollfd *fds, nfds_t n, int t) override { return h_->poll(fds, n, t); }
    int pipe(int fds[2]) override { return h_->pipe(fds); }
    int thread_create(hs::thread_t *t, hs::thread_fn fn, void *arg) override {
        return h_->thread_create(t, fn, arg);
    }
    int thread_join(hs::thread_t t) override { return h_->thread_join(t); }
    void sleep_ms(unsigned ms) override { slept += ms; }
    int64_t monotonic_ms() override { return slept; }
    int64_t realtime_s() override { return h_->realtime_s(); }
    int mount(const char *s, const char *t, const char *f, unsigned long fl, const void *d) override {
        return h_->mount(s, t, f, fl, d);
    }
    int umount(const char *t) override { return h_->umount(t); }
    int statfs(const char *p, struct statfs *b) override { return h_->statfs(p, b); }
    int socket(int d, int t, int p) override { return h_->socket(d, t, p); }
    int system(const char *c) override { return h_->system(c); }
    int property_get(const char *k, char *v, const char *d) override { return h_->property_get(k, v, d); }
    int property_set(const char *k, const char *v) override { return h_->property_set(k, v); }
    int property_list(void (*each)(const char *, const char *, void *), void *c) override {
        return h_->property_list(each, c);
    }
    bool engapi_available() override { return h_->engapi_available(); }
    void log_write(int p, const char *t, const char *m) override { h_->log_write(p, t, m); }
    void log_write_lines(int p, const char *t, const char *const *m, size_t n) override {
        h_->log_write_lines(p, t, m, n);
    }
    int engapi_open(int c) override { return h_->engapi_open(c); }
    int engapi_write(int h, const char *d, int l) override { return h_->engapi_write(h, d, l); }
    int engapi_read(int h, char *b, int s) override { return h_->engapi_read(h, b, s); }
    void engapi_close(int h) override { h_->engapi_close(h); }

  private:
    hs::Backend *h_;
};

// The host backend keeps one root for the whole process; each bench empties it first.
struct HostRoot {
    std::string path;
    HostRoot() {
        char tmpl[] = "/tmp/record-image.XXXXXX";
        const char *dir = mkdtemp(tmpl);
        path = dir != nullptr ? dir : "/tmp/record-image";
    }
    ~HostRoot() {
        std::string cmd = "rm -rf '" + path + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", path.c_str());
    }
};

HostRoot &host_root() {
    static HostRoot root;
    return root;
}

class HostImageBench : public PartitionBench {
  public:
    HostImageBench() : root_(host_root().path), backend_(hs::host_backend(root_.c_str())) {
        // One host backend serves every bench of the process, and it keeps its log files open: they are
        // emptied, not removed, so that the next bench's lines land in the files it reads.
        std::string cmd =
            "find '" + root_ +
            "' -mindepth 1 -maxdepth 1 ! -name log ! -name device.log ! -name shell.log -exec rm -rf "
            "{} + && for f in log device.log shell.log; do : > '" +
            root_ + "'/$f; done && mkdir -p '" + root_ + "/dev/block' '" + root_ + "/data'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not empty %s\n", root_.c_str());
        hs::set_backend(&backend_);
    }
    ~HostImageBench() override { hs::set_backend(nullptr); }
    const char *name() const override { return "host image"; }
    void make_partition(uint8_t fill, size_t size) override {
        int fd = ::open(image().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        Bytes block(1 << 20, fill);
        for (size_t done = 0; done < size; done += block.size()) {
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                std::fprintf(stderr, "could not fill the image\n");
        }
        ::close(fd);
    }
    void remove_partition() override { ::unlink(image().c_str()); }
    size_t partition_size() override {
        struct stat st;
        return ::stat(image().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }
    void poke(long long offset, const Bytes &bytes) override {
        int fd = ::open(image().c_str(), O_RDWR);
        if (::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()))
            std::fprintf(stderr, "could not write the image\n");
        ::close(fd);
    }
    Bytes peek(long long offset, size_t count) override {
        Bytes out(count);
        int fd = ::open(image().c_str(), O_RDONLY);
        ssize_t n = ::pread(fd, out.data(), count, offset);
        ::close(fd);
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return out;
    }
    void set_property(const std::string &key, const std::string &value) override {
        std::ofstream(root_ + "/properties", std::ios::app) << key << "=" << value << "\n";
    }
    size_t log_count(const std::string &text) override {
        std::ifstream in(root_ + "/log");
        std::string line, want = text;
        if (!want.empty() && want.back() == '\n')
            want.pop_back(); // the host log keeps one entry per line
        size_t count = 0;
        while (std::getline(in, line))
            count += line.find(want) != std::string::npos;
        return count;
    }
    int64_t slept_ms() override { return backend_.slept; }

  private:
    std::string image() const { return root_ + record_layout::kPartition; }
    std::string root_;
    VirtualTimeHost backend_;
};

} // namespace

std::unique_ptr<PartitionBench> make_partition_bench(BenchKind kind) {
    if (kind == BenchKind::fake)
        return std::make_unique<FakeBench>();
    return std::make_unique<HostImageBench>();
}
