/*
 * A test station reduced to the platform's comm API: opens the port, reads and sets the port
 * state, time-outs and event mask, sends a block of bytes and reads them back (the bench's
 * handset loops them), purges, reads the error state, tries a second open while the port is
 * open and closes. First it lists the serial port map. Every call prints one line: "<call>: ok ..." or
 * "<call>: failed error=<n>".
 *
 * usage: bench_station [--wait MS] <port> [bytes] [--split]   (port as COM7; bytes 0..65536, default 1000)
 *        bench_station [--wait MS] <port> --open-only         the port map, one open and its close
 *        bench_station [--wait MS] <port> --session SUB,...   a session with the handset's agent
 *        bench_station [--wait MS] <port> --session-timed SUB,...   the same with read time-outs
 * --session runs what a station does with the agent, on a handle without overlapped I/O: waits for
 * the boot frame, answers it, sends the enable frame and each test sub cmd (hexadecimal), each after
 * the previous test's final reply, and prints every frame it sends and receives ("-> " and "<- " with
 * the frame in hex), then "session: tests=<n> answered=<m>". Its reads return at once with what has
 * arrived and it polls. --session-timed reads the way most stations do instead: each read waits
 * for its bytes under ordinary time-outs (20 ms between bytes, 100 ms in all for a read that gets
 * none), so that the driver's read timers expire all through the session, and its writes run
 * under a total time-out of 1 ms a byte plus 1000 ms.
 * With --wait the station first waits up to MS milliseconds for the port to appear in the serial port
 * map, as a station does while the system that it started with is still starting its drivers.
 * With --split the settings calls run on a handle of their own opened without overlapped I/O,
 * which is closed before the overlapped handle for the data is opened: for a comm API that does
 * not wait for a control request pending in the driver when the handle is overlapped. That handle
 * also carries one frame out and the bytes that come back ("frame:" line, with checksums).
 * Exit code 0 when the first open succeeded, 1 otherwise, 2 for a usage error.
 * Every wait is bounded: a call that does not finish in time is cancelled and reported.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kWaitMs = 3000, kMaxBytes = 65536 };

static void failed(const char *call) {
    printf("%s: failed error=%lu\n", call, (unsigned long)GetLastError());
    fflush(stdout);
}

static void ok(const char *call, const char *details) {
    printf("%s: ok%s%s\n", call, details[0] != 0 ? " " : "", details);
    fflush(stdout);
}

/* Set by finish when it cancelled a call itself, so that an abort the driver chose is told apart. */
static BOOL cancelled_here;

/* Waits for an overlapped call that reported ERROR_IO_PENDING; cancels it after kWaitMs. */
static BOOL finish(HANDLE port, OVERLAPPED *ov, DWORD *transferred, const char *call) {
    if (WaitForSingleObject(ov->hEvent, kWaitMs) != WAIT_OBJECT_0) {
        cancelled_here = TRUE;
        printf("%s: still pending after %d ms, cancelled\n", call, kWaitMs);
        CancelIo(port);
        WaitForSingleObject(ov->hEvent, kWaitMs);
        fflush(stdout);
        return FALSE;
    }
    return GetOverlappedResult(port, ov, transferred, FALSE);
}

/* Starts an overlapped read or write and finishes it; prints the outcome. */
static DWORD transfer(HANDLE port, BOOL write, unsigned char *buffer, DWORD length) {
    const char *call = write ? "WriteFile" : "ReadFile";
    OVERLAPPED ov;
    memset(&ov, 0, sizeof ov);
    ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    DWORD done = 0;
    cancelled_here = FALSE;
    BOOL result =
        write ? WriteFile(port, buffer, length, &done, &ov) : ReadFile(port, buffer, length, &done, &ov);
    if (!result && GetLastError() == ERROR_IO_PENDING)
        result = finish(port, &ov, &done, call);
    else if (result)
        GetOverlappedResult(port, &ov, &done, FALSE);
    char details[64];
    if (result) {
        snprintf(details, sizeof details, "bytes=%lu", (unsigned long)done);
        ok(call, details);
    } else if (GetLastError() != ERROR_OPERATION_ABORTED) {
        failed(call);
    } else if (!cancelled_here) {
        printf("%s: aborted\n", call); /* the driver ended it as cancelled */
        fflush(stdout);
    }
    CloseHandle(ov.hEvent);
    return result ? done : 0;
}

/* Lists the system's serial port map, where a station finds its ports: "SERIALCOMM: <device>=<port>". */
static void list_ports(void) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        printf("SERIALCOMM: none\n");
        return;
    }
    for (DWORD i = 0;; i++) {
        char name[256], value[256];
        DWORD name_length = sizeof name, value_length = sizeof value - 1, type = 0;
        if (RegEnumValueA(key, i, name, &name_length, NULL, &type, (BYTE *)value, &value_length) !=
            ERROR_SUCCESS)
            break;
        value[value_length] = 0;
        printf("SERIALCOMM: %s=%s\n", name, type == REG_SZ ? value : "(not a string)");
    }
    RegCloseKey(key);
    fflush(stdout);
}

/* True when the serial port map names the port. */
static BOOL port_listed(const char *port) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return FALSE;
    BOOL found = FALSE;
    for (DWORD i = 0; !found; i++) {
        char name[256], value[256];
        DWORD name_length = sizeof name, value_length = sizeof value - 1, type = 0;
        if (RegEnumValueA(key, i, name, &name_length, NULL, &type, (BYTE *)value, &value_length) !=
            ERROR_SUCCESS)
            break;
        value[value_length] = 0;
        found = type == REG_SZ && _stricmp(value, port) == 0;
    }
    RegCloseKey(key);
    return found;
}

/* Waits for the port's map entry, which its driver writes once its device has started. */
static void wait_for_port(const char *port, DWORD wait_ms) {
    DWORD start = GetTickCount();
    for (;;) {
        DWORD waited = GetTickCount() - start;
        if (port_listed(port)) {
            printf("wait: %s listed after %lu ms\n", port, (unsigned long)waited);
            break;
        }
        if (waited >= wait_ms) {
            printf("wait: %s not listed within %lu ms\n", port, (unsigned long)wait_ms);
            break;
        }
        Sleep(100);
    }
    fflush(stdout);
}

static HANDLE open_port(const char *path, BOOL overlapped, const char *call) {
    HANDLE port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              overlapped ? FILE_FLAG_OVERLAPPED : 0, NULL);
    if (port == INVALID_HANDLE_VALUE)
        failed(call);
    else
        ok(call, overlapped ? "overlapped" : "synchronous");
    return port;
}

static void close_port(HANDLE port) {
    if (CloseHandle(port))
        ok("CloseHandle", "");
    else
        failed("CloseHandle");
}

/* The port is exclusive: a second open must be refused while the first handle is open. */
static void second_open(const char *path) {
    HANDLE second =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    if (second == INVALID_HANDLE_VALUE) {
        failed("CreateFile(second)");
    } else {
        ok("CreateFile(second)", "");
        printf("CloseHandle(second): %s\n", CloseHandle(second) ? "ok" : "failed");
    }
}

static void settings(HANDLE port) {
    char details[256];
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(port, &dcb)) {
        snprintf(details, sizeof details, "baud=%lu bits=%u parity=%u stop=%u", (unsigned long)dcb.BaudRate,
                 dcb.ByteSize, dcb.Parity, dcb.StopBits);
        ok("GetCommState", details);
    } else {
        failed("GetCommState");
        /* Set a complete state of our own all the same. */
        memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        dcb.fBinary = TRUE;
    }
    dcb.BaudRate = 57600;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    dcb.StopBits = TWOSTOPBITS;
    if (SetCommState(port, &dcb))
        ok("SetCommState", "baud=57600 bits=7 parity=2 stop=2");
    else
        failed("SetCommState");
    /* What the driver kept: read back. */
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(port, &dcb)) {
        snprintf(details, sizeof details, "baud=%lu bits=%u parity=%u stop=%u", (unsigned long)dcb.BaudRate,
                 dcb.ByteSize, dcb.Parity, dcb.StopBits);
        ok("GetCommState(after)", details);
    } else {
        failed("GetCommState(after)");
    }

    COMMTIMEOUTS timeouts;
    memset(&timeouts, 0, sizeof timeouts);
    timeouts.ReadIntervalTimeout = 100;
    timeouts.ReadTotalTimeoutConstant = 2000;
    timeouts.WriteTotalTimeoutConstant = 2000;
    if (SetCommTimeouts(port, &timeouts))
        ok("SetCommTimeouts", "interval=100 read-total=2000 write-total=2000");
    else
        failed("SetCommTimeouts");
    memset(&timeouts, 0, sizeof timeouts);
    if (GetCommTimeouts(port, &timeouts)) {
        snprintf(details, sizeof details, "%lu %lu %lu %lu %lu", (unsigned long)timeouts.ReadIntervalTimeout,
                 (unsigned long)timeouts.ReadTotalTimeoutMultiplier,
                 (unsigned long)timeouts.ReadTotalTimeoutConstant,
                 (unsigned long)timeouts.WriteTotalTimeoutMultiplier,
                 (unsigned long)timeouts.WriteTotalTimeoutConstant);
        ok("GetCommTimeouts", details);
    } else {
        failed("GetCommTimeouts");
    }

    COMMPROP properties;
    memset(&properties, 0, sizeof properties);
    if (GetCommProperties(port, &properties)) {
        snprintf(details, sizeof details,
                 "packet=%u/%u service=%lu max-tx=%lu max-rx=%lu max-baud=%08lx provider-type=%lu "
                 "capabilities=%08lx settable=%08lx bauds=%08lx data=%04x stop-parity=%04x tx-queue=%lu "
                 "rx-queue=%lu",
                 properties.wPacketLength, properties.wPacketVersion, (unsigned long)properties.dwServiceMask,
                 (unsigned long)properties.dwMaxTxQueue, (unsigned long)properties.dwMaxRxQueue,
                 (unsigned long)properties.dwMaxBaud, (unsigned long)properties.dwProvSubType,
                 (unsigned long)properties.dwProvCapabilities, (unsigned long)properties.dwSettableParams,
                 (unsigned long)properties.dwSettableBaud, properties.wSettableData,
                 properties.wSettableStopParity, (unsigned long)properties.dwCurrentTxQueue,
                 (unsigned long)properties.dwCurrentRxQueue);
        ok("GetCommProperties", details);
    } else {
        failed("GetCommProperties");
    }

    DWORD modem = 0;
    if (GetCommModemStatus(port, &modem)) {
        snprintf(details, sizeof details, "status=%08lx", (unsigned long)modem);
        ok("GetCommModemStatus", details);
    } else {
        failed("GetCommModemStatus");
    }

    if (SetCommMask(port, EV_RXCHAR | EV_DSR))
        ok("SetCommMask(settings)", "mask=EV_RXCHAR|EV_DSR");
    else
        failed("SetCommMask(settings)");
    DWORD mask = 0;
    if (GetCommMask(port, &mask)) {
        snprintf(details, sizeof details, "mask=%08lx", (unsigned long)mask);
        ok("GetCommMask", details);
    } else {
        failed("GetCommMask");
    }
}

static void purge_and_status(HANDLE port) {
    char details[128];
    if (PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT))
        ok("PurgeComm", "");
    else
        failed("PurgeComm");
    DWORD errors = 0;
    COMSTAT status;
    memset(&status, 0, sizeof status);
    if (ClearCommError(port, &errors, &status)) {
        snprintf(details, sizeof details, "errors=%08lx in-queue=%lu out-queue=%lu", (unsigned long)errors,
                 (unsigned long)status.cbInQue, (unsigned long)status.cbOutQue);
        ok("ClearCommError", details);
    } else {
        failed("ClearCommError");
    }
}

static unsigned long checksum(const unsigned char *bytes, DWORD count) {
    unsigned long sum = 2166136261ul; /* FNV-1a, 32 bits */
    for (DWORD i = 0; i < count; i++)
        sum = ((sum ^ bytes[i]) * 16777619ul) & 0xFFFFFFFFul;
    return sum;
}

/* On a handle opened without overlapped I/O, where every call waits for the driver's answer:
 * writes one frame and reads back what the other end of the handset link sends, under read and
 * write time-outs so that no call can hang. Prints "frame: sent=<n> received=<n> sum=<sent bytes>
 * back=<received bytes>". The port's time-outs are restored afterwards. */
static void frame(HANDLE port, long bytes) {
    COMMTIMEOUTS saved, timeouts;
    memset(&saved, 0, sizeof saved);
    GetCommTimeouts(port, &saved);
    memset(&timeouts, 0, sizeof timeouts);
    timeouts.ReadTotalTimeoutConstant = kWaitMs;
    timeouts.WriteTotalTimeoutConstant = kWaitMs;
    if (!SetCommTimeouts(port, &timeouts))
        failed("SetCommTimeouts(frame)");
    unsigned char *out = (unsigned char *)malloc((size_t)bytes + 1);
    unsigned char *in = (unsigned char *)malloc((size_t)bytes + 1);
    if (out == NULL || in == NULL) {
        printf("frame: no memory\n");
    } else {
        /* A frame as the station sends them: flag bytes at both ends, no flag byte inside. */
        for (long i = 0; i < bytes; i++)
            out[i] = (unsigned char)(i * 13 + 5) == 0x7E ? 0x7D : (unsigned char)(i * 13 + 5);
        if (bytes > 0)
            out[0] = out[bytes - 1] = 0x7E;
        DWORD written = 0;
        if (!WriteFile(port, out, (DWORD)bytes, &written, NULL))
            failed("WriteFile(frame)");
        DWORD received = 0;
        while (received < (DWORD)bytes) {
            DWORD got = 0;
            if (!ReadFile(port, in + received, (DWORD)bytes - received, &got, NULL)) {
                failed("ReadFile(frame)");
                break;
            }
            if (got == 0)
                break; /* the read's time-out ran out with nothing */
            received += got;
        }
        printf("frame: sent=%lu received=%lu sum=%08lx back=%08lx\n", (unsigned long)written,
               (unsigned long)received, checksum(out, written), checksum(in, received));
        fflush(stdout);
    }
    free(out);
    free(in);
    SetCommTimeouts(port, &saved);
}

/* Sends the block and reads it back on an overlapped handle, with a wait for events around it. */
static void data(HANDLE port, long bytes) {
    char details[64];
    if (SetCommMask(port, EV_RXCHAR | EV_TXEMPTY))
        ok("SetCommMask", "mask=EV_RXCHAR|EV_TXEMPTY");
    else
        failed("SetCommMask");

    /* The wait is started before the data moves and finished after it. */
    OVERLAPPED wait_ov;
    memset(&wait_ov, 0, sizeof wait_ov);
    wait_ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    DWORD events = 0;
    BOOL waiting = FALSE;
    if (WaitCommEvent(port, &events, &wait_ov)) {
        snprintf(details, sizeof details, "events=%04lx at once", (unsigned long)events);
        ok("WaitCommEvent", details);
    } else if (GetLastError() == ERROR_IO_PENDING) {
        waiting = TRUE;
        printf("WaitCommEvent: pending\n");
    } else {
        failed("WaitCommEvent");
    }

    unsigned char *out = (unsigned char *)malloc((size_t)bytes + 1);
    unsigned char *in = (unsigned char *)malloc((size_t)bytes + 1);
    if (out != NULL && in != NULL) {
        for (long i = 0; i < bytes; i++)
            out[i] = (unsigned char)(i * 7 + 3); /* every byte value, no runs */
        memset(in, 0, (size_t)bytes + 1);
        DWORD written = transfer(port, TRUE, out, (DWORD)bytes);
        /* The loop back may deliver in pieces: read until all came back or a read brings nothing. */
        DWORD received = 0;
        while (received < (DWORD)bytes) {
            DWORD got = transfer(port, FALSE, in + received, (DWORD)bytes - received);
            if (got == 0)
                break;
            received += got;
        }
        int intact =
            written == (DWORD)bytes && received == (DWORD)bytes && memcmp(out, in, (size_t)bytes) == 0;
        printf("data: sent=%lu received=%lu intact=%s\n", (unsigned long)written, (unsigned long)received,
               intact ? "yes" : "no");
    } else {
        printf("data: no memory\n");
    }
    free(out);
    free(in);

    if (waiting) {
        DWORD unused = 0;
        if (finish(port, &wait_ov, &unused, "WaitCommEvent")) {
            snprintf(details, sizeof details, "events=%04lx", (unsigned long)events);
            ok("WaitCommEvent", details);
        } else if (GetLastError() != ERROR_OPERATION_ABORTED) {
            failed("WaitCommEvent");
        }
    }
    CloseHandle(wait_ov.hEvent);
}

/* ---- a session with the agent ---- */

enum { kFrameMax = 4096, kBootWaitMs = 20000, kTestWaitMs = 20000, kGapMs = 600, kPollMs = 20 };

typedef struct Frames {
    unsigned char pending[2 * kFrameMax];
    DWORD have;
} Frames;

static void print_frame(const char *dir, const unsigned char *f, DWORD n) {
    printf("%s", dir);
    for (DWORD i = 0; i < n; i++)
        printf("%02X", f[i]);
    printf("\n");
    fflush(stdout);
}

static BOOL send_frame(HANDLE port, unsigned char main_cmd, unsigned char sub_cmd) {
    unsigned char f[10] = {0x7E, 0, 0, 0, 0, 8, 0, main_cmd, sub_cmd, 0x7E};
    DWORD put = 0;
    if (!WriteFile(port, f, sizeof f, &put, NULL) || put != sizeof f) {
        failed("WriteFile");
        return FALSE;
    }
    print_frame("-> ", f, sizeof f);
    return TRUE;
}

/* The next whole frame (7E, length at bytes 5 and 6 counting from byte 1, 7E) within wait_ms; its
   length, or 0. Bytes that cannot start a frame are skipped, as the agent's own reader does. */
static DWORD next_frame(HANDLE port, Frames *in, unsigned char *frame, DWORD wait_ms, BOOL timed) {
    DWORD start = GetTickCount();
    for (;;) {
        while (in->have > 0) {
            if (in->pending[0] != 0x7E || (in->have >= 9 && (in->pending[5] | in->pending[6] << 8) < 8)) {
                memmove(in->pending, in->pending + 1, --in->have);
                continue;
            }
            if (in->have < 9)
                break;
            DWORD len = (DWORD)(in->pending[5] | in->pending[6] << 8) + 2;
            if (len > kFrameMax) {
                memmove(in->pending, in->pending + 1, --in->have);
                continue;
            }
            if (in->have < len)
                break;
            if (in->pending[len - 1] != 0x7E) {
                memmove(in->pending, in->pending + 1, --in->have);
                continue;
            }
            memcpy(frame, in->pending, len);
            in->have -= len;
            memmove(in->pending, in->pending + len, in->have);
            return len;
        }
        if (GetTickCount() - start >= wait_ms)
            return 0;
        DWORD got = 0;
        if (!ReadFile(port, in->pending + in->have, (DWORD)sizeof in->pending - in->have, &got, NULL)) {
            failed("ReadFile");
            Sleep(100);
        } else if (got == 0 && !timed) {
            Sleep(kPollMs); /* a timed read has waited already */
        }
        in->have += got;
    }
}

static int session(HANDLE port, const char *subs, BOOL timed) {
    COMMTIMEOUTS t;
    memset(&t, 0, sizeof t);
    if (timed) {
        /* Every read that does not fill its buffer ends on a driver timer: the interval after a
           byte, or the total when nothing comes. A write of a frame ends long before its own. */
        t.ReadIntervalTimeout = 20;
        t.ReadTotalTimeoutMultiplier = 0;
        t.ReadTotalTimeoutConstant = 100;
        t.WriteTotalTimeoutMultiplier = 1;
        t.WriteTotalTimeoutConstant = 1000;
    } else {
        /* Each read returns at once with what has arrived, and the station polls: no driver timer
           runs for a read. */
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = 0;
        t.ReadTotalTimeoutConstant = 0;
        t.WriteTotalTimeoutConstant = 5000;
    }
    if (!SetCommTimeouts(port, &t)) {
        failed("SetCommTimeouts");
        return 1;
    }
    static Frames in;
    unsigned char f[kFrameMax];
    DWORD n = 0;
    DWORD start = GetTickCount();
    while (GetTickCount() - start < kBootWaitMs) {
        n = next_frame(port, &in, f, kBootWaitMs, timed);
        if (n == 0 || (f[7] == 0xFE && f[8] == 0x01))
            break;
    }
    if (n == 0) {
        printf("session: no boot frame within %d ms\n", kBootWaitMs);
        return 1;
    }
    print_frame("<- ", f, n);
    /* The agent reads one frame per read: a frame that gets no reply is left to it for a gap. */
    if (!send_frame(port, 0xFE, 0xFF))
        return 1;
    Sleep(kGapMs);
    if (!send_frame(port, 0xFE, 0x0B))
        return 1;
    Sleep(kGapMs);
    int tests = 0, answered = 0;
    for (const char *at = subs; *at != 0;) {
        char *end = NULL;
        unsigned long sub = strtoul(at, &end, 16);
        if (end == at || sub > 0xFF || (*end != ',' && *end != 0)) {
            printf("session: bad sub cmd list '%s'\n", subs);
            return 2;
        }
        at = *end == ',' ? end + 1 : end;
        tests++;
        if (!send_frame(port, 0x46, (unsigned char)sub))
            return 1;
        start = GetTickCount();
        while (GetTickCount() - start < kTestWaitMs) {
            n = next_frame(port, &in, f, kTestWaitMs - (GetTickCount() - start), timed);
            if (n == 0)
                break;
            print_frame("<- ", f, n);
            /* A reply's first four payload bytes are its result code; 6 and 7 are intermediate steps. */
            if (f[7] == 0x46 && f[8] == (unsigned char)sub && n >= 14 && f[9] != 6 && f[9] != 7) {
                answered++;
                break;
            }
        }
    }
    printf("session: tests=%d answered=%d\n", tests, answered);
    return answered == tests ? 0 : 1;
}

int main(int argc, char **argv) {
    const char *program = argv[0];
    long wait_ms = -1;
    if (argc >= 3 && strcmp(argv[1], "--wait") == 0) {
        char *end = NULL;
        wait_ms = strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != 0 || wait_ms < 0 || wait_ms > 600000) {
            fprintf(stderr, "%s: --wait takes milliseconds (0..600000), not '%s'\n", program, argv[2]);
            return 2;
        }
        argc -= 2;
        argv += 2;
    }
    if (argc < 2 || argc > 4) {
        fprintf(stderr,
                "usage: %s [--wait MS] <port> [bytes] [--split]\n       %s [--wait MS] <port> --open-only\n"
                "       %s [--wait MS] <port> --session|--session-timed SUB,...\n",
                program, program, program);
        return 2;
    }
    if (wait_ms >= 0 && strlen(argv[1]) <= 32)
        wait_for_port(argv[1], (DWORD)wait_ms);
    BOOL timed = argc == 4 && strcmp(argv[2], "--session-timed") == 0;
    if (argc == 4 && (timed || strcmp(argv[2], "--session") == 0) && strlen(argv[1]) <= 32) {
        char name[48];
        snprintf(name, sizeof name, "\\\\.\\%s", argv[1]);
        /* The map entry can come a moment before the port's name: a name not found yet is tried again. */
        HANDLE port = INVALID_HANDLE_VALUE;
        for (DWORD start = GetTickCount(); GetTickCount() - start < 10000; Sleep(100)) {
            port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
            if (port != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND)
                break;
        }
        if (port == INVALID_HANDLE_VALUE) {
            failed("CreateFile");
            return 1;
        }
        ok("CreateFile", "");
        settings(port);
        int rc = session(port, argv[3], timed);
        close_port(port);
        return rc;
    }
    if (argc == 3 && strcmp(argv[2], "--open-only") == 0 && strlen(argv[1]) <= 32) {
        char only[48];
        snprintf(only, sizeof only, "\\\\.\\%s", argv[1]);
        list_ports();
        HANDLE port = open_port(only, TRUE, "CreateFile");
        if (port == INVALID_HANDLE_VALUE)
            return 1;
        close_port(port);
        return 0;
    }
    long bytes = argc >= 3 ? strtol(argv[2], NULL, 10) : 1000;
    BOOL split = argc == 4 && strcmp(argv[3], "--split") == 0;
    if (bytes < 0 || bytes > kMaxBytes || strlen(argv[1]) > 32 || (argc == 4 && !split)) {
        fprintf(stderr, "%s: bad argument\n", program);
        return 2;
    }
    char path[48];
    snprintf(path, sizeof path, "\\\\.\\%s", argv[1]);

    list_ports();
    HANDLE port = open_port(path, !split, "CreateFile");
    if (port == INVALID_HANDLE_VALUE)
        return 1;
    settings(port);
    if (split) {
        frame(port, bytes);
        purge_and_status(port);
        close_port(port);
        port = open_port(path, TRUE, "CreateFile(data)");
        if (port == INVALID_HANDLE_VALUE)
            return 0;
        data(port, bytes);
    } else {
        data(port, bytes);
        purge_and_status(port);
    }
    /* Last, so that whatever a refused open leaves behind cannot touch the calls above. */
    second_open(path);
    close_port(port);
    return 0;
}
