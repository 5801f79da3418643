// The command listener: owns the serial port to the test station, announces the agent with the boot frame
// until the station answers, gathers each received frame (frame_reader.h) and runs the matching command. A
// port that hangs up (a USB gadget tty whose cable is pulled) is closed and opened again once it can be; the
// run's state stays as it was.
#pragma once

#include "cmd_interface.h"
#include "cmd_slots.h"
#include "frame_reader.h"
#include "parcel.h"

#include "handset/platform.h"

#include <atomic>
#include <poll.h>
#include <termios.h>

constexpr const char *kStationPort = "/dev/ttyS1";
constexpr unsigned kBootRepeatMs = 5000;
// How often a port that hung up is tried again until it opens: a single open call each time, so the loop
// never spins while the link is away.
constexpr int kPortReopenIntervalMs = 200;
constexpr uint8_t kSubCmdBoot = 0x01;
constexpr uint8_t kSubCmdEnable = 0x0B;
constexpr uint8_t kSubCmdAnswer = 0xFF;
constexpr uint8_t kSubCmdTrace = 0x1E;

// What a command group sees of every parsed frame besides the dispatch: its sub cmd, before the dispatch
// decision or after it. A group registers its observer when its commands are created; observers of one stage
// run in the order they were first registered.
using FrameObserver = void (*)(uint8_t sub_cmd);
enum FrameObserverStage {
    FRAME_OBSERVER_BEFORE_DISPATCH = 0,
    FRAME_OBSERVER_AFTER_DISPATCH = 1,
};
constexpr int kFrameObserverStages = 2;
constexpr int kMaxFrameObservers = 4; // per stage

struct CmdListener {
    int fd;
    std::atomic<int> running;
    int cmd_enabled;
    std::atomic<int> autotest_on; // read by the timer thread
    struct termios tio;
    struct pollfd
        fds[2]; // [0] control pipe, [1] serial port (fd -1 while the port is closed after a hang-up)
    int ctrl_pipe[2];
    FrameReader rx;       // the bytes of the frame being received
    int64_t reopen_at_ms; // while fd is -1: when to try opening the port again
    int reopen_failures;  // failed attempts since the hang-up (the first is logged)
    Parcel *rx_parcel;
    Parcel *trace_parcel;
    CmdSlots cmds; // registered commands, in registration order
    hs::thread_t timer_thread;
    int timer_started;
    FrameObserver frame_observers[kFrameObserverStages][kMaxFrameObservers];
    int frame_observer_count[kFrameObserverStages];
};

// Opens and configures the port and registers every command of the table; null on failure.
CmdListener *cmd_listener_create();
void cmd_listener_register_cmd(CmdListener *thiz, CmdInterface *cmd);
// Adds an observer of every parsed frame at a stage; one already there is not added again. False when the
// stage has no room left (a build with more observing groups than kMaxFrameObservers).
bool cmd_listener_observe_frames(CmdListener *thiz, FrameObserverStage stage, FrameObserver observer);
void cmd_listener_start(CmdListener *thiz);
void cmd_listener_destroy(CmdListener *thiz);
void cmd_listener_reply(CmdListener *thiz, Parcel *parcel);
void cmd_listener_send_trace(CmdListener *thiz, const char *trace);

// Ends the loop from another thread (the agent itself never does; tests and tools do).
void cmd_listener_stop(CmdListener *thiz);
// Destroys every registered command (joining the threads they own), releases the command slots and closes the
// port. The agent never does: its commands live as long as its process. Tests and tools that make listeners
// do, before cmd_listener_destroy.
void cmd_listener_release_commands(CmdListener *thiz);
