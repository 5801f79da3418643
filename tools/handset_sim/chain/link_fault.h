// What a scenario's link fault does to one handset of a line while its session runs: a slow handset
// from the start, a bulk IN pipe that stalls once at the first test, a cable pulled a second into the
// backlight test. The other handsets of the line are left alone.
#pragma once

#include "usb_line.h"

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace handset_sim {

class LinkFault {
  public:
    // `fault` is a scenario's link_fault ("" for none); `say` prints a line about what happens (the
    // cable being pulled), from the thread that does it. `in_endpoint` is the bulk IN pipe the driver
    // reads.
    LinkFault(UsbLine &line, size_t handset, std::string fault, std::function<void(const std::string &)> say);
    LinkFault(const LinkFault &) = delete;
    LinkFault &operator=(const LinkFault &) = delete;
    ~LinkFault();

    // Before the session's link is opened.
    void at_start();
    // Just before each test frame goes out.
    void before_test(uint8_t sub_cmd);
    // After the session: joins what is still at work and says what the fault left to see (the stalled
    // pipe's counters, the station's retried transfers); what went wrong, one line each.
    std::vector<std::string> finish(uint8_t in_endpoint, std::vector<std::string> *notes);

  private:
    UsbLine &line_;
    size_t handset_;
    std::string fault_;
    std::function<void(const std::string &)> say_;
    std::thread puller_;
};

} // namespace handset_sim
