// The host's end of the bench's handset link for tests: a pty whose slave is linked at the given
// path (the bus driver opens it through Wine's Z: drive), and everything that arrives on it is
// sent straight back. Prints "echoed <total bytes>" after every block, then "sum <total bytes>
// <checksum>" with the FNV-1a (32 bits) of everything received so far. Ends after the given
// number of seconds (default 300) or when killed.
//
// usage: winebench_pty_echo <link path> [seconds]
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s <link path> [seconds]\n", argv[0]);
        return 2;
    }
    long seconds = argc == 3 ? strtol(argv[2], nullptr, 10) : 300;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("pty");
        return 1;
    }
    const char *name = ptsname(master);
    // Held open for the whole run, so that the master never sees a hang-up between the bridge's
    // opens and closes.
    int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY) : -1;
    struct termios raw;
    if (slave < 0 || tcgetattr(slave, &raw) != 0) {
        perror("pty slave");
        return 1;
    }
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    unlink(argv[1]);
    if (symlink(name, argv[1]) != 0) {
        perror(argv[1]);
        return 1;
    }
    printf("pty %s\n", name);
    fflush(stdout);
    time_t end = time(nullptr) + seconds;
    unsigned long total = 0;
    unsigned long sum = 2166136261ul;
    char buffer[4096];
    while (time(nullptr) < end) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(master, buffer + done, static_cast<size_t>(n - done));
            if (w <= 0)
                break;
            done += w;
        }
        total += static_cast<unsigned long>(n);
        for (ssize_t i = 0; i < n; ++i)
            sum = ((sum ^ static_cast<unsigned char>(buffer[i])) * 16777619ul) & 0xFFFFFFFFul;
        printf("echoed %lu\n", total);
        printf("sum %lu %08lx\n", total, sum);
        fflush(stdout);
    }
    unlink(argv[1]);
    return 0;
}
