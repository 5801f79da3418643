// Two ptys joined back to back, for a link between two programs that each open a serial device: the
// slaves are linked at the two paths given, and what is written to one comes out of the other. The bench
// puts the bus driver under Wine at one end and the handset's agent at the other. Ends after the given
// number of seconds (default 300) or when killed.
//
// usage: winebench_pty_pair <link A> <link B> [seconds]
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// A pty whose slave, raw and held open, is linked at `link`; its master, or -1.
int make_pty(const char *link, int *slave_out) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return -1;
    const char *name = ptsname(master);
    int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY) : -1;
    struct termios t;
    if (slave < 0 || tcgetattr(slave, &t) != 0)
        return -1;
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    unlink(link);
    if (symlink(name, link) != 0)
        return -1;
    *slave_out = slave;
    return master;
}

// Copies what one master has to the other; false when the source cannot be read any more.
bool relay(int from, int to) {
    unsigned char buf[4096];
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0)
        return false;
    for (ssize_t done = 0; done < n;) {
        ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
        if (w <= 0)
            return false;
        done += w;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s <link A> <link B> [seconds]\n", argv[0]);
        return 2;
    }
    long seconds = argc == 4 ? strtol(argv[3], nullptr, 10) : 300;
    int slave_a = -1, slave_b = -1;
    int a = make_pty(argv[1], &slave_a);
    int b = make_pty(argv[2], &slave_b);
    if (a < 0 || b < 0) {
        perror("pty");
        return 1;
    }
    printf("joined %s and %s\n", argv[1], argv[2]);
    fflush(stdout);
    time_t end = time(nullptr) + seconds;
    while (time(nullptr) < end) {
        struct pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(fds, 2, 200) <= 0)
            continue;
        // The slaves stay open here, so a master never hangs up; an error is a pause, not the end.
        if ((fds[0].revents & POLLIN) && !relay(a, b))
            usleep(5000);
        if ((fds[1].revents & POLLIN) && !relay(b, a))
            usleep(5000);
    }
    unlink(argv[1]);
    unlink(argv[2]);
    return 0;
}
