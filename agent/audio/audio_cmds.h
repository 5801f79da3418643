// The four audio tests: the operator listens and judges, the agent sets up the path and reports the steps.
#pragma once

#include "cmd_interface.h"

#include <cstddef>

constexpr int kPhoneLoopbackCmdId = 0x02;
constexpr int kHeadsetLoopbackCmdId = 0x03;
constexpr int kReceiveCmdId = 0x07;
constexpr int kRingCmdId = 0x09;

constexpr const char *kRingWavPath = "/data/auto_ring.wav";
constexpr const char *kReceiverWavPath = "/data/auto_rec.wav";
constexpr size_t kRingWavSize = 300000;
constexpr size_t kReceiverWavSize = 400000;

CmdInterface *ring_cmd_create(CmdListener *listener, int id);
CmdInterface *receive_cmd_create(CmdListener *listener, int id);
CmdInterface *phone_loopback_cmd_create(CmdListener *listener, int id);
CmdInterface *headset_loopback_cmd_create(CmdListener *listener, int id);

// Writes the first `size` bytes of the built-in tone to `path`, unless the file is already there.
void ring_test_create_wav(const char *path, size_t size);
// Writes the file whether or not it is there; a file that could not be written completely is removed.
void tone_file_write(const char *path, size_t size);
