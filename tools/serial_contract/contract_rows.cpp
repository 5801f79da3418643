#include "contract_rows.h"

#include <cstdarg>
#include <cstdio>

// The host's printf dialect for the format check (the Win32 build uses the C library's own).
#if defined(__MINGW32__)
#define CONTRACT_PRINTF_FORMAT gnu_printf
#else
#define CONTRACT_PRINTF_FORMAT printf
#endif

namespace serial_contract {

namespace {

// The comm API's event and purge bits (the platform's values).
constexpr uint32_t kEvRxChar = 0x0001;
constexpr uint32_t kEvTxEmpty = 0x0004;
constexpr uint32_t kPurgeTxAbort = 0x1, kPurgeRxAbort = 0x2, kPurgeTxClear = 0x4, kPurgeRxClear = 0x8;
// GetCommModemStatus's bits: CTS, DSR, RING, RLSD.
constexpr uint32_t kModemBits = 0x10 | 0x20 | 0x40 | 0x80;

// Time a request may end before its time-out (the platform's timer ticks) and after it (a busy
// machine, drivers that look at their deadlines on a tick of their own).
constexpr uint32_t kEarly = 20;
constexpr uint32_t kLate = 1500;
// How long a request that must still be pending is watched, and how long one that must end is
// waited for.
constexpr uint32_t kWatch = 400;
constexpr uint32_t kEnd = 5000;

std::string format(const char *format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

// Collects what a row found wrong; the row passes when nothing was.
class Check {
  public:
    bool expect(bool ok, const char *what, ...) __attribute__((format(CONTRACT_PRINTF_FORMAT, 3, 4))) {
        if (ok)
            return true;
        va_list args;
        va_start(args, what);
        if (!detail_.empty())
            detail_ += "; ";
        detail_ += format(what, args);
        va_end(args);
        return false;
    }
    Outcome outcome() const { return {detail_.empty() ? Verdict::Pass : Verdict::Fail, detail_}; }

  private:
    std::string detail_;
};

Outcome gap(const std::string &why) {
    return {Verdict::Gap, why};
}

std::vector<uint8_t> pattern(size_t count, uint8_t first = 0x30) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// Waits until the driver holds at least `count` received bytes (ClearCommError's count).
bool wait_in_queue(Port &port, uint32_t count, uint32_t timeout_ms = kEnd) {
    uint64_t deadline = port.now_ms() + timeout_ms;
    for (;;) {
        CommStatus status;
        if (port.clear_error(&status) == kOk && status.in_queue >= count)
            return true;
        if (port.now_ms() >= deadline)
            return false;
        port.pause(5);
    }
}

// Reads until `count` bytes came or none came for 1 s, each read returning at once with what the
// driver holds (so that rows which are not about time-outs do not depend on them).
std::vector<uint8_t> collect(Port &port, size_t count) {
    std::vector<uint8_t> got;
    port.set_timeouts({kMaxDword, 0, 0, 0, 0});
    uint64_t deadline = port.now_ms() + 1000;
    while (got.size() < count && port.now_ms() < deadline) {
        CommStatus status;
        if (port.clear_error(&status) != kOk)
            break;
        if (status.in_queue == 0) {
            port.pause(5);
            continue;
        }
        std::unique_ptr<Operation> read = port.read(static_cast<uint32_t>(count - got.size()));
        if (!read->wait(kEnd) || read->error() != kOk)
            break;
        std::vector<uint8_t> part = read->data();
        got.insert(got.end(), part.begin(), part.end());
        deadline = port.now_ms() + 1000;
    }
    return got;
}

// A read that must end within its time-out: ends, with success, no sooner than `low` and no later
// than `low` + kLate after it was sent.
void expect_ends(Check &c, Operation &op, uint32_t low, const char *what) {
    if (!c.expect(op.wait(low + kLate + kEnd), "%s: still pending after %u ms", what, low + kLate + kEnd))
        return;
    c.expect(op.error() == kOk, "%s: failed with error %u", what, op.error());
    c.expect(op.elapsed_ms() + kEarly >= low, "%s: ended after %u ms, before its %u ms", what,
             op.elapsed_ms(), low);
    c.expect(op.elapsed_ms() <= low + kLate, "%s: ended after %u ms, %u ms past its %u ms", what,
             op.elapsed_ms(), op.elapsed_ms() - low, low);
}

// ---- read time-outs ----

Outcome read_returns_at_once(Port &port) {
    Check c;
    c.expect(port.set_timeouts({kMaxDword, 0, 0, 0, 0}) == kOk, "SetCommTimeouts failed");
    std::unique_ptr<Operation> empty = port.read(16);
    if (c.expect(empty->wait(kLate), "a read with nothing received was still pending after %u ms", kLate))
        c.expect(empty->error() == kOk && empty->transferred() == 0,
                 "a read with nothing received ended with error %u and %u bytes", empty->error(),
                 empty->transferred());
    port.feed(pattern(5));
    c.expect(wait_in_queue(port, 5), "the 5 bytes sent never showed in ClearCommError's count");
    std::unique_ptr<Operation> some = port.read(16);
    if (c.expect(some->wait(kLate), "a read with 5 bytes received was still pending after %u ms", kLate))
        c.expect(some->error() == kOk && some->transferred() == 5 && some->data() == pattern(5),
                 "a read with 5 bytes received ended with error %u and %u bytes", some->error(),
                 some->transferred());
    return c.outcome();
}

Outcome read_waits_for_first_byte(Port &port) {
    Check c;
    constexpr uint32_t kConstant = 300;
    c.expect(port.set_timeouts({kMaxDword, kMaxDword, kConstant, 0, 0}) == kOk, "SetCommTimeouts failed");
    std::unique_ptr<Operation> none = port.read(16);
    expect_ends(c, *none, kConstant, "a read with no byte coming");
    c.expect(none->transferred() == 0, "a read with no byte coming got %u bytes", none->transferred());
    // With a byte arriving while it waits, it returns that byte at once.
    c.expect(port.set_timeouts({kMaxDword, kMaxDword, 4000, 0, 0}) == kOk, "SetCommTimeouts failed");
    std::unique_ptr<Operation> one = port.read(16);
    c.expect(!one->wait(0), "a read with nothing received ended at once");
    port.feed(pattern(1));
    if (c.expect(one->wait(kEnd), "a read that got a byte was still pending"))
        c.expect(one->error() == kOk && one->transferred() == 1 && one->elapsed_ms() < 4000,
                 "a read that got a byte ended with error %u, %u bytes after %u ms (its constant 4000 ms)",
                 one->error(), one->transferred(), one->elapsed_ms());
    return c.outcome();
}

Outcome read_interval_only(Port &port) {
    Check c;
    constexpr uint32_t kInterval = 100;
    c.expect(port.set_timeouts({kInterval, 0, 0, 0, 0}) == kOk, "SetCommTimeouts failed");
    std::unique_ptr<Operation> read = port.read(16);
    // The interval runs between bytes: before the first one the read waits.
    c.expect(!read->wait(kWatch), "with no byte received the read ended after %u ms (error %u)",
             read->elapsed_ms(), read->error());
    uint64_t sent = port.now_ms();
    port.feed(pattern(3));
    if (c.expect(read->wait(kEnd), "3 bytes received and then a silence: the read was still pending")) {
        uint32_t after = static_cast<uint32_t>(port.now_ms() - sent);
        c.expect(read->error() == kOk && read->transferred() == 3,
                 "after 3 bytes and a silence the read ended with error %u and %u bytes", read->error(),
                 read->transferred());
        c.expect(after + kEarly >= kInterval && after <= kInterval + kLate,
                 "the read ended %u ms after the bytes were sent, its interval %u ms", after, kInterval);
    }
    return c.outcome();
}

// The total time-out runs from the read's start: bytes that arrive on the way do not move it.
Outcome read_total_only(Port &port) {
    Check c;
    constexpr uint32_t kLength = 100, kMultiplier = 2, kConstant = 800,
                       kTotal = kLength * kMultiplier + kConstant;
    c.expect(port.set_timeouts({0, kMultiplier, kConstant, 0, 0}) == kOk, "SetCommTimeouts failed");
    std::unique_ptr<Operation> none = port.read(kLength);
    expect_ends(c, *none, kTotal, "a read with no byte coming");
    c.expect(none->transferred() == 0, "a read with no byte coming got %u bytes", none->transferred());

    // Bytes 200 ms before the end: a deadline counted from them would end the read 800 ms late.
    constexpr uint32_t kFeedAt = kTotal - 200;
    std::unique_ptr<Operation> fed = port.read(kLength);
    c.expect(!fed->wait(kFeedAt), "the read ended after %u ms, before its %u ms", fed->elapsed_ms(), kTotal);
    port.feed(pattern(10));
    if (c.expect(fed->wait(kTotal + kEnd), "a read fed 10 bytes was still pending after %u ms",
                 kTotal + kEnd)) {
        c.expect(fed->error() == kOk && fed->transferred() == 10,
                 "the read fed 10 bytes ended with error %u and %u bytes", fed->error(), fed->transferred());
        c.expect(fed->elapsed_ms() + kEarly >= kTotal && fed->elapsed_ms() < kFeedAt + kTotal - 200,
                 "the read fed 10 bytes at %u ms ended after %u ms: its %u ms run from its start", kFeedAt,
                 fed->elapsed_ms(), kTotal);
    }
    return c.outcome();
}

Outcome read_interval_and_total(Port &port) {
    Check c;
    constexpr uint32_t kInterval = 100, kConstant = 800;
    c.expect(port.set_timeouts({kInterval, 0, kConstant, 0, 0}) == kOk, "SetCommTimeouts failed");
    std::unique_ptr<Operation> none = port.read(16);
    expect_ends(c, *none, kConstant, "a read with no byte coming (the total time-out)");
    c.expect(none->transferred() == 0, "a read with no byte coming got %u bytes", none->transferred());
    std::unique_ptr<Operation> some = port.read(16);
    port.feed(pattern(4));
    if (c.expect(some->wait(kEnd), "a read fed 4 bytes was still pending"))
        c.expect(some->error() == kOk && some->transferred() == 4 && some->elapsed_ms() < kConstant,
                 "a read fed 4 bytes ended with error %u, %u bytes after %u ms: the interval (%u ms) "
                 "should end it before the total (%u ms)",
                 some->error(), some->transferred(), some->elapsed_ms(), kInterval, kConstant);
    // Bytes trickling in faster than the interval: the total still ends the read.
    std::unique_ptr<Operation> trickle = port.read(64);
    uint8_t next = 0x30;
    while (!trickle->wait(kInterval / 2) && trickle->elapsed_ms() < kConstant + kLate)
        port.feed({next++});
    if (c.expect(trickle->wait(kEnd), "a read fed a byte every %u ms was still pending after %u ms",
                 kInterval / 2, trickle->elapsed_ms()))
        c.expect(
            trickle->error() == kOk && trickle->transferred() > 0 &&
                trickle->elapsed_ms() + kEarly >= kConstant && trickle->elapsed_ms() <= kConstant + 400,
            "a read fed a byte every %u ms ended with error %u, %u bytes after %u ms: its total is %u ms",
            kInterval / 2, trickle->error(), trickle->transferred(), trickle->elapsed_ms(), kConstant);
    return c.outcome();
}

// A total time-out too large for 32 bits of milliseconds, or of the kernel's 100 ns units, is not
// cut short by wrapping.
Outcome read_total_without_overflow(Port &port) {
    Check c;
    // 0x10000000 ms x 32 bytes is 2^33 ms: 0 when wrapped to 32 bits, leaving the constant.
    c.expect(port.set_timeouts({0, 0x10000000, 100, 0, 0}) == kOk, "SetCommTimeouts failed");
    std::unique_ptr<Operation> product = port.read(32);
    c.expect(!product->wait(kWatch), "multiplier 0x10000000 x 32 bytes + 100 ms ended after %u ms (error %u)",
             product->elapsed_ms(), product->error());
    product.reset();
    // 429497 ms is 4294970000 units of 100 ns: 2704 units (0.27 ms) when wrapped to 32 bits.
    c.expect(port.set_timeouts({0, 0, 429497, 0, 0}) == kOk, "SetCommTimeouts failed");
    std::unique_ptr<Operation> constant = port.read(32);
    c.expect(!constant->wait(kWatch), "a constant of 429497 ms ended after %u ms (error %u)",
             constant->elapsed_ms(), constant->error());
    return c.outcome();
}

Outcome read_without_timeouts(Port &port) {
    Check c;
    c.expect(port.set_timeouts({0, 0, 0, 0, 0}) == kOk, "SetCommTimeouts failed");
    std::unique_ptr<Operation> read = port.read(4);
    port.feed(pattern(2));
    c.expect(!read->wait(kWatch),
             "a read of 4 with 2 bytes received ended after %u ms with %u bytes (error %u)",
             read->elapsed_ms(), read->transferred(), read->error());
    port.feed(pattern(2, 0x32));
    if (c.expect(read->wait(kEnd), "a read of 4 with 4 bytes received was still pending"))
        c.expect(read->error() == kOk && read->transferred() == 4 && read->data() == pattern(4),
                 "a read of 4 with 4 bytes received ended with error %u and %u bytes", read->error(),
                 read->transferred());
    return c.outcome();
}

Outcome write_total_timeout(Port &port) {
    std::string why = port.why_writes_cannot_be_held();
    if (!why.empty())
        return gap(why);
    Check c;
    constexpr uint32_t kLength = 64, kMultiplier = 1, kConstant = 200,
                       kTotal = kLength * kMultiplier + kConstant;
    c.expect(port.set_timeouts({kMaxDword, 0, 0, kMultiplier, kConstant}) == kOk, "SetCommTimeouts failed");
    c.expect(port.hold_writes(true), "the handset could not hold its bulk OUT pipe");
    std::unique_ptr<Operation> write = port.write(pattern(kLength));
    expect_ends(c, *write, kTotal, "a write the handset does not take");
    // The time-out is the request's success status with the bytes sent so far, none here.
    c.expect(write->transferred() < kLength, "the timed-out write reported all %u bytes sent",
             write->transferred());
    port.hold_writes(false);
    return c.outcome();
}

// ---- events ----

Outcome wait_reports_rxchar(Port &port) {
    Check c;
    c.expect(port.set_mask(kEvRxChar) == kOk, "SetCommMask(EV_RXCHAR) failed");
    std::unique_ptr<Operation> wait = port.wait_event();
    c.expect(wait->pending_at_start(),
             "WaitCommEvent did not wait with nothing received (error %u, events 0x%x)", wait->error(),
             wait->events());
    port.feed(pattern(1));
    if (c.expect(wait->wait(kEnd), "a byte was received and WaitCommEvent was still pending"))
        c.expect(wait->error() == kOk && wait->events() == kEvRxChar,
                 "WaitCommEvent ended with error %u, events 0x%x", wait->error(), wait->events());
    return c.outcome();
}

Outcome wait_reports_txempty(Port &port) {
    Check c;
    c.expect(port.set_mask(kEvTxEmpty) == kOk, "SetCommMask(EV_TXEMPTY) failed");
    std::unique_ptr<Operation> wait = port.wait_event();
    c.expect(wait->pending_at_start(),
             "WaitCommEvent did not wait with nothing written (error %u, events 0x%x)", wait->error(),
             wait->events());
    std::unique_ptr<Operation> write = port.write(pattern(8));
    c.expect(write->wait(kEnd) && write->error() == kOk, "the write did not complete");
    if (c.expect(wait->wait(kEnd), "the output went out and WaitCommEvent was still pending"))
        c.expect(wait->error() == kOk && wait->events() == kEvTxEmpty,
                 "WaitCommEvent ended with error %u, events 0x%x", wait->error(), wait->events());
    port.handset_received(8, kEnd);
    return c.outcome();
}

Outcome wait_sees_earlier_event(Port &port) {
    Check c;
    c.expect(port.set_mask(kEvRxChar) == kOk, "SetCommMask(EV_RXCHAR) failed");
    port.feed(pattern(1));
    c.expect(wait_in_queue(port, 1), "the byte sent never showed in ClearCommError's count");
    std::unique_ptr<Operation> wait = port.wait_event();
    if (c.expect(wait->wait(kLate),
                 "a byte came after SetCommMask and before WaitCommEvent: the wait was pending"))
        c.expect(wait->error() == kOk && wait->events() == kEvRxChar,
                 "WaitCommEvent ended with error %u, events 0x%x", wait->error(), wait->events());
    // The same for the output running empty before the wait.
    c.expect(port.set_mask(kEvTxEmpty) == kOk, "SetCommMask(EV_TXEMPTY) failed");
    std::unique_ptr<Operation> write = port.write(pattern(8));
    c.expect(write->wait(kEnd) && write->error() == kOk, "the write did not complete");
    port.handset_received(8, kEnd);
    std::unique_ptr<Operation> later = port.wait_event();
    if (c.expect(later->wait(kLate),
                 "the output went out after SetCommMask and before WaitCommEvent: the wait was pending"))
        c.expect(later->error() == kOk && later->events() == kEvTxEmpty,
                 "WaitCommEvent after the output went out ended with error %u, events 0x%x", later->error(),
                 later->events());
    return c.outcome();
}

Outcome new_mask_ends_wait(Port &port) {
    Check c;
    c.expect(port.set_mask(kEvRxChar) == kOk, "SetCommMask(EV_RXCHAR) failed");
    std::unique_ptr<Operation> wait = port.wait_event();
    c.expect(wait->pending_at_start(), "WaitCommEvent did not wait");
    c.expect(port.set_mask(kEvRxChar | kEvTxEmpty) == kOk, "the second SetCommMask failed");
    if (c.expect(wait->wait(kEnd), "a new mask was set and the pending WaitCommEvent did not end"))
        c.expect(wait->error() == kOk && wait->events() == 0, "the wait ended with error %u, events 0x%x",
                 wait->error(), wait->events());
    return c.outcome();
}

Outcome new_mask_forgets_events(Port &port) {
    Check c;
    c.expect(port.set_mask(kEvRxChar) == kOk, "SetCommMask(EV_RXCHAR) failed");
    port.feed(pattern(1));
    c.expect(wait_in_queue(port, 1), "the byte sent never showed in ClearCommError's count");
    c.expect(port.set_mask(kEvRxChar) == kOk, "the second SetCommMask failed");
    std::unique_ptr<Operation> wait = port.wait_event();
    c.expect(wait->pending_at_start(),
             "an event from before the new mask ended the wait (error %u, events 0x%x)", wait->error(),
             wait->events());
    wait.reset();
    // The same for the output running empty, and for a mask that did not hold the event when it came.
    c.expect(port.set_mask(kEvTxEmpty) == kOk, "SetCommMask(EV_TXEMPTY) failed");
    std::unique_ptr<Operation> write = port.write(pattern(8));
    c.expect(write->wait(kEnd) && write->error() == kOk, "the write did not complete");
    port.handset_received(8, kEnd);
    c.expect(port.set_mask(kEvTxEmpty) == kOk, "the second SetCommMask failed");
    std::unique_ptr<Operation> tx = port.wait_event();
    c.expect(tx->pending_at_start(),
             "an EV_TXEMPTY from before the new mask ended the wait (error %u, events 0x%x)", tx->error(),
             tx->events());
    tx.reset();
    c.expect(port.set_mask(0) == kOk, "SetCommMask(0) failed");
    c.expect(port.purge(kPurgeRxClear) == kOk, "PurgeComm(PURGE_RXCLEAR) failed");
    port.feed(pattern(1));
    c.expect(wait_in_queue(port, 1), "the byte sent never showed in ClearCommError's count");
    c.expect(port.set_mask(kEvRxChar) == kOk, "SetCommMask(EV_RXCHAR) failed");
    std::unique_ptr<Operation> rx = port.wait_event();
    c.expect(rx->pending_at_start(),
             "a byte received while the mask was 0 ended a later EV_RXCHAR wait (error %u, events 0x%x)",
             rx->error(), rx->events());
    return c.outcome();
}

Outcome second_wait_refused(Port &port) {
    Check c;
    c.expect(port.set_mask(kEvRxChar) == kOk, "SetCommMask(EV_RXCHAR) failed");
    std::unique_ptr<Operation> first = port.wait_event();
    c.expect(first->pending_at_start(), "the first WaitCommEvent did not wait");
    std::unique_ptr<Operation> second = port.wait_event();
    if (c.expect(second->wait(kLate), "the second WaitCommEvent was kept pending beside the first"))
        c.expect(second->error() == kInvalidParameter, "the second WaitCommEvent ended with error %u",
                 second->error());
    c.expect(!first->wait(0), "the first wait ended (error %u) when the second came", first->error());
    port.feed(pattern(1));
    if (c.expect(first->wait(kEnd), "a byte came and the first wait was still pending"))
        c.expect(first->error() == kOk && first->events() == kEvRxChar,
                 "the first wait ended with error %u, events 0x%x", first->error(), first->events());
    return c.outcome();
}

// ---- purge and the error state ----

Outcome purge_rxclear(Port &port) {
    Check c;
    port.feed(pattern(5));
    c.expect(wait_in_queue(port, 5), "the 5 bytes sent never showed in ClearCommError's count");
    c.expect(port.purge(kPurgeRxClear) == kOk, "PurgeComm(PURGE_RXCLEAR) failed");
    CommStatus status;
    c.expect(port.clear_error(&status) == kOk && status.in_queue == 0,
             "after the purge %u bytes were counted", status.in_queue);
    c.expect(port.set_timeouts({kMaxDword, kMaxDword, 200, 0, 0}) == kOk, "SetCommTimeouts failed");
    std::unique_ptr<Operation> read = port.read(16);
    if (c.expect(read->wait(kEnd), "a read after the purge (200 ms for a first byte) was still pending"))
        c.expect(read->transferred() == 0, "a read after the purge got %u bytes", read->transferred());
    return c.outcome();
}

Outcome purge_rxabort(Port &port) {
    Check c;
    c.expect(port.set_timeouts({0, 0, 0, 0, 0}) == kOk, "SetCommTimeouts failed");
    std::unique_ptr<Operation> read = port.read(16);
    c.expect(read->pending_at_start(), "the read did not wait");
    c.expect(port.purge(kPurgeRxAbort) == kOk, "PurgeComm(PURGE_RXABORT) failed");
    if (c.expect(read->wait(kEnd), "PURGE_RXABORT left the read pending"))
        c.expect(read->error() == kOperationAborted, "the purged read ended with error %u", read->error());
    return c.outcome();
}

Outcome purge_txabort(Port &port) {
    std::string why = port.why_writes_cannot_be_held();
    if (!why.empty())
        return gap(why);
    Check c;
    c.expect(port.hold_writes(true), "the handset could not hold its bulk OUT pipe");
    std::unique_ptr<Operation> write = port.write(pattern(32));
    c.expect(write->pending_at_start(), "the write did not wait for the handset");
    c.expect(port.purge(kPurgeTxAbort) == kOk, "PurgeComm(PURGE_TXABORT) failed");
    if (c.expect(write->wait(kEnd), "PURGE_TXABORT left the write pending"))
        c.expect(write->error() == kOperationAborted, "the purged write ended with error %u, %u bytes",
                 write->error(), write->transferred());
    port.hold_writes(false);
    return c.outcome();
}

Outcome purge_txclear(Port &port) {
    Check c;
    c.expect(port.purge(kPurgeTxClear) == kOk, "PurgeComm(PURGE_TXCLEAR) failed");
    CommStatus status;
    c.expect(port.clear_error(&status) == kOk && status.out_queue == 0,
             "after the purge %u bytes wait to go out", status.out_queue);
    return c.outcome();
}

Outcome clear_error_counts(Port &port) {
    Check c;
    CommStatus before;
    c.expect(port.clear_error(&before) == kOk, "ClearCommError failed");
    c.expect(before.errors == 0 && before.in_queue == 0 && before.out_queue == 0,
             "an idle port: errors 0x%x, %u bytes in, %u out", before.errors, before.in_queue,
             before.out_queue);
    port.feed(pattern(7));
    c.expect(wait_in_queue(port, 7), "the 7 bytes sent never showed in ClearCommError's count");
    CommStatus held;
    c.expect(port.clear_error(&held) == kOk && held.in_queue == 7 && held.errors == 0,
             "7 bytes received: errors 0x%x, %u bytes in", held.errors, held.in_queue);
    std::vector<uint8_t> got = collect(port, 7);
    c.expect(got == pattern(7), "reading the 7 bytes gave %zu", got.size());
    CommStatus after;
    c.expect(port.clear_error(&after) == kOk && after.in_queue == 0,
             "after reading them %u bytes are counted", after.in_queue);
    return c.outcome();
}

// ---- settings ----

// The baud rates of the properties' bit mask, in bit order (the platform's BAUD_* values).
constexpr uint32_t kBaudOfBit[] = {75,   110,  134,   150,   300,   600,   1200,   1800,   2400, 4800,
                                   7200, 9600, 14400, 19200, 38400, 56000, 128000, 115200, 57600};
constexpr uint32_t kBaudUser = 0x10000000;

Outcome properties_baud_rates(Port &port) {
    Check c;
    Properties p;
    if (!c.expect(port.get_properties(&p) == kOk, "GetCommProperties failed"))
        return c.outcome();
    for (size_t bit = 0; bit < sizeof kBaudOfBit / sizeof kBaudOfBit[0]; ++bit) {
        uint32_t baud = kBaudOfBit[bit];
        // 134.5 baud cannot be asked for in whole numbers.
        if (baud == 134)
            continue;
        bool reported = (p.settable_baud & (1u << bit)) != 0 || (p.settable_baud & kBaudUser) != 0;
        LineState state;
        state.baud = baud;
        uint32_t set = port.set_state(state);
        LineState back;
        bool kept = set == kOk && port.get_state(&back) == kOk && back.baud == baud;
        c.expect(!reported || kept,
                 "%u baud is reported settable but SetCommState gave error %u (read back %u)", baud, set,
                 back.baud);
        c.expect(reported || set != kOk, "%u baud is accepted but not reported settable (mask 0x%x)", baud,
                 p.settable_baud);
    }
    c.expect(p.max_baud != 0, "the properties give no maximum baud rate");
    return c.outcome();
}

Outcome properties_data_bits(Port &port) {
    Check c;
    Properties p;
    if (!c.expect(port.get_properties(&p) == kOk, "GetCommProperties failed"))
        return c.outcome();
    for (uint8_t bits = 5; bits <= 8; ++bits) {
        bool reported = (p.settable_data & (1u << (bits - 5))) != 0;
        LineState state;
        state.data_bits = bits;
        uint32_t set = port.set_state(state);
        c.expect(!reported || set == kOk, "%u data bits are reported settable but SetCommState gave error %u",
                 bits, set);
        c.expect(reported || set != kOk, "%u data bits are accepted but not reported settable (mask 0x%x)",
                 bits, p.settable_data);
    }
    return c.outcome();
}

Outcome properties_stop_parity(Port &port) {
    Check c;
    Properties p;
    if (!c.expect(port.get_properties(&p) == kOk, "GetCommProperties failed"))
        return c.outcome();
    // Stop bits 1, 1.5 (with 5 data bits: 1.5 with more is no valid block), 2; then each parity.
    struct Case {
        const char *name;
        uint16_t bit;
        LineState state;
    };
    const Case cases[] = {
        {"1 stop bit", 0x0001, {115200, 8, 0, 0}},  {"1.5 stop bits", 0x0002, {115200, 5, 0, 1}},
        {"2 stop bits", 0x0004, {115200, 8, 0, 2}}, {"no parity", 0x0100, {115200, 8, 0, 0}},
        {"odd parity", 0x0200, {115200, 8, 1, 0}},  {"even parity", 0x0400, {115200, 8, 2, 0}},
        {"mark parity", 0x0800, {115200, 8, 3, 0}}, {"space parity", 0x1000, {115200, 8, 4, 0}},
    };
    // 1.5 stop bits go with 5 data bits; a port without those is asked with the fewest it has.
    uint8_t fewest = 5;
    while (fewest < 8 && (p.settable_data & (1u << (fewest - 5))) == 0)
        ++fewest;
    for (Case k : cases) {
        bool reported = (p.settable_stop_parity & k.bit) != 0;
        if (k.state.stop_bits == 1)
            k.state.data_bits = fewest;
        uint32_t set = port.set_state(k.state);
        c.expect(!reported || set == kOk, "%s: reported settable but SetCommState gave error %u", k.name,
                 set);
        c.expect(reported || set != kOk, "%s: accepted but not reported settable (mask 0x%x)", k.name,
                 p.settable_stop_parity);
    }
    return c.outcome();
}

Outcome escape_functions(Port &port) {
    Check c;
    const struct {
        Escape function;
        const char *name;
    } functions[] = {{Escape::SetDtr, "SETDTR"},     {Escape::ClrDtr, "CLRDTR"},
                     {Escape::SetRts, "SETRTS"},     {Escape::ClrRts, "CLRRTS"},
                     {Escape::SetXoff, "SETXOFF"},   {Escape::SetXon, "SETXON"},
                     {Escape::SetBreak, "SETBREAK"}, {Escape::ClrBreak, "CLRBREAK"}};
    for (const auto &f : functions) {
        uint32_t error = port.escape(f.function);
        c.expect(error == kOk, "EscapeCommFunction(%s) failed with error %u", f.name, error);
    }
    // After CLRBREAK and SETXON the port sends again.
    port.escape(Escape::SetDtr);
    port.escape(Escape::SetRts);
    std::unique_ptr<Operation> write = port.write(pattern(4));
    c.expect(write->wait(kEnd) && write->error() == kOk && write->transferred() == 4,
             "a write after CLRBREAK and SETXON did not go out");
    port.handset_received(4, kEnd);
    return c.outcome();
}

Outcome modem_status(Port &port) {
    Check c;
    uint32_t status = 0xFFFFFFFF;
    uint32_t error = port.modem_status(&status);
    c.expect(error == kOk, "GetCommModemStatus failed with error %u", error);
    c.expect(error != kOk || (status & ~kModemBits) == 0,
             "GetCommModemStatus gave 0x%x, bits outside MS_*_ON", status);
    return c.outcome();
}

// ---- cancellation, flush ----

Outcome cancel_read_keeps_bytes(Port &port) {
    Check c;
    c.expect(port.set_timeouts({0, 0, 0, 0, 0}) == kOk, "SetCommTimeouts failed");
    std::unique_ptr<Operation> read = port.read(10);
    c.expect(read->pending_at_start(), "the read did not wait");
    port.feed(pattern(3));
    // The bytes are in the driver (in the read, or in its queue) before the cancel: give the driver up
    // to the end of a 1 s window to take them, seen from the handset's side as bytes sent.
    CommStatus status;
    uint64_t deadline = port.now_ms() + 300;
    while (port.now_ms() < deadline && !read->wait(0) && port.clear_error(&status) == kOk &&
           status.in_queue < 3)
        port.pause(5);
    c.expect(read->cancel() == kOk || read->wait(0), "CancelIoEx failed on the pending read");
    uint32_t in_read = 0;
    if (c.expect(read->wait(kEnd), "the cancelled read was still pending")) {
        c.expect(read->error() == kOperationAborted, "the cancelled read ended with error %u", read->error());
        in_read = read->transferred();
    }
    std::vector<uint8_t> rest = collect(port, 3 - (in_read <= 3 ? in_read : 3));
    c.expect(in_read + rest.size() == 3, "of 3 bytes received the cancelled read gave %u and later reads %zu",
             in_read, rest.size());
    return c.outcome();
}

Outcome cancel_write(Port &port) {
    std::string why = port.why_writes_cannot_be_held();
    if (!why.empty())
        return gap(why);
    Check c;
    c.expect(port.hold_writes(true), "the handset could not hold its bulk OUT pipe");
    std::unique_ptr<Operation> write = port.write(pattern(32));
    c.expect(write->pending_at_start(), "the write did not wait for the handset");
    c.expect(write->cancel() == kOk, "CancelIoEx failed on the pending write");
    if (c.expect(write->wait(kEnd), "the cancelled write was still pending"))
        c.expect(write->error() == kOperationAborted, "the cancelled write ended with error %u, %u bytes",
                 write->error(), write->transferred());
    port.hold_writes(false);
    return c.outcome();
}

Outcome cancel_wait(Port &port) {
    Check c;
    c.expect(port.set_mask(kEvRxChar) == kOk, "SetCommMask(EV_RXCHAR) failed");
    std::unique_ptr<Operation> wait = port.wait_event();
    c.expect(wait->pending_at_start(), "WaitCommEvent did not wait");
    if (!c.expect(!wait->wait(0), "the wait ended by itself before the cancel: error %u, events 0x%x",
                  wait->error(), wait->events()))
        return c.outcome();
    c.expect(wait->cancel() == kOk, "CancelIoEx failed on the pending wait");
    if (c.expect(wait->wait(kEnd), "the cancelled wait was still pending"))
        c.expect(wait->error() == kOperationAborted, "the cancelled wait ended with error %u", wait->error());
    return c.outcome();
}

Outcome flush_buffers(Port &port) {
    Check c;
    std::unique_ptr<Operation> write = port.write(pattern(16));
    uint32_t error = port.flush();
    c.expect(error == kOk, "FlushFileBuffers failed with error %u", error);
    c.expect(write->wait(kEnd) && write->error() == kOk, "the write before the flush did not complete");
    c.expect(port.handset_received(16, kEnd),
             "the handset did not get the 16 bytes written before the flush");
    return c.outcome();
}

// ---- handles ----

Outcome second_open(Port &port) {
    Check c;
    uint32_t error = port.open_second();
    c.expect(error != kOk, "a second CreateFile on the open port succeeded");
    c.expect(error == kOk || error == kAccessDenied || error == kBusy,
             "the second CreateFile failed with error %u, neither access denied nor busy", error);
    CommStatus status;
    c.expect(port.clear_error(&status) == kOk, "the first handle no longer works after the refused open");
    return c.outcome();
}

Outcome handle_after_removal(Port &port) {
    Check c;
    c.expect(port.set_timeouts({0, 0, 0, 0, 0}) == kOk, "SetCommTimeouts failed");
    std::unique_ptr<Operation> read = port.read(16);
    c.expect(read->pending_at_start(), "the read did not wait");
    if (!c.expect(port.remove_device(), "the device could not be removed"))
        return c.outcome();
    if (c.expect(read->wait(kEnd), "the device was removed and the pending read did not end"))
        c.expect(read->error() != kOk, "the pending read ended with success at the removal");
    CommStatus status;
    uint32_t modem = 0;
    const struct {
        const char *call;
        uint32_t error;
    } calls[] = {
        {"SetCommTimeouts", port.set_timeouts({kMaxDword, 0, 0, 0, 0})},
        {"SetCommMask", port.set_mask(kEvRxChar)},
        {"ClearCommError", port.clear_error(&status)},
        {"PurgeComm", port.purge(kPurgeRxClear)},
        {"GetCommModemStatus", port.modem_status(&modem)},
        {"EscapeCommFunction(SETDTR)", port.escape(Escape::SetDtr)},
    };
    for (const auto &call : calls)
        c.expect(call.error != kOk, "%s succeeded after the removal", call.call);
    std::unique_ptr<Operation> later_read = port.read(4);
    c.expect(later_read->wait(kEnd) && later_read->error() != kOk, "ReadFile after the removal did not fail");
    std::unique_ptr<Operation> later_write = port.write(pattern(4));
    c.expect(later_write->wait(kEnd) && later_write->error() != kOk,
             "WriteFile after the removal did not fail");
    std::unique_ptr<Operation> later_wait = port.wait_event();
    c.expect(later_wait->wait(kEnd) && later_wait->error() != kOk,
             "WaitCommEvent after the removal did not fail");
    read.reset();
    later_read.reset();
    later_write.reset();
    later_wait.reset();
    uint32_t closed = port.close();
    c.expect(closed == kOk, "CloseHandle after the removal failed with error %u", closed);
    return c.outcome();
}

} // namespace

void reset_port(Port &port) {
    port.hold_writes(false);
    port.set_mask(0);
    port.set_state(LineState());
    port.purge(kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear | kPurgeRxClear);
    port.set_timeouts({kMaxDword, 0, 0, 0, 0});
}

const std::vector<Row> &rows() {
    static const std::vector<Row> table = {
        {"read-at-once", "SetCommTimeouts MAXDWORD/0/0",
         "a read returns at once with the bytes already received, also with none",
         "COMMTIMEOUTS structure (winbase.h)",
         "ReadIntervalTimeout: MAXDWORD with both total members 0 makes a read return immediately with what "
         "has been received, even nothing",
         read_returns_at_once},
        {"read-first-byte", "SetCommTimeouts MAXDWORD/MAXDWORD/N",
         "with bytes there the read returns them at once; with none it waits for one and returns as soon as "
         "it comes; with none within N ms it times out with none",
         "COMMTIMEOUTS structure (winbase.h)",
         "Remarks: with interval and multiplier MAXDWORD and a constant between 0 and MAXDWORD, ReadFile "
         "returns buffered bytes at once, else waits for a byte and returns at once, else times out after "
         "the constant",
         read_waits_for_first_byte},
        {"read-interval", "SetCommTimeouts interval only",
         "the read ends when the gap after a byte exceeds the interval, with what it got; before the first "
         "byte no interval runs",
         "COMMTIMEOUTS structure (winbase.h)",
         "ReadIntervalTimeout: when the time between the arrival of two bytes exceeds it the read completes "
         "with the buffered data; 0 means no interval time-out",
         read_interval_only},
        {"read-total", "SetCommTimeouts total only",
         "the read ends multiplier x requested length + constant ms after it started, with what it got, "
         "however bytes arrived on the way",
         "COMMTIMEOUTS structure (winbase.h)",
         "ReadTotalTimeoutMultiplier and ReadTotalTimeoutConstant: for each read the total period is the "
         "multiplier times the requested bytes plus the constant",
         read_total_only},
        {"read-interval-total", "SetCommTimeouts interval and total",
         "both apply: the total ends a read that gets no byte, or whose bytes keep coming faster than the "
         "interval; the interval ends one that got bytes and then none",
         "COMMTIMEOUTS structure (winbase.h)",
         "ReadIntervalTimeout and ReadTotalTimeoutConstant are separate limits on one read; either one ends "
         "it",
         read_interval_and_total},
        {"read-total-large", "SetCommTimeouts total beyond 32 bits",
         "a total period of 2^33 ms (0x10000000 x 32 bytes), or of 429497 ms, is not cut short: the read "
         "still waits long after the wrapped value would have ended it",
         "COMMTIMEOUTS structure (winbase.h)",
         "the total period is the product plus the constant, in milliseconds, with no bound stated on either",
         read_total_without_overflow},
        {"read-no-timeouts", "SetCommTimeouts all zero",
         "no time-out is used: the read waits until it has all the bytes asked for",
         "COMMTIMEOUTS structure (winbase.h)",
         "a zero interval means no interval time-out; zero multiplier and constant mean no total time-out",
         read_without_timeouts},
        {"write-total", "SetCommTimeouts write total",
         "a write the device does not take ends multiplier x length + constant ms after it started, as a "
         "success with the bytes sent so far",
         "COMMTIMEOUTS structure (winbase.h); IOCTL_SERIAL_SET_TIMEOUTS (ntddser.h)",
         "WriteTotalTimeoutMultiplier and WriteTotalTimeoutConstant give each write's total period; a write "
         "that runs out of it completes with STATUS_TIMEOUT, a success status, and the count of bytes sent",
         write_total_timeout},
        {"wait-rxchar", "WaitCommEvent EV_RXCHAR",
         "with EV_RXCHAR in the mask, a pending wait ends with EV_RXCHAR when a byte is received",
         "WaitCommEvent function (winbase.h)",
         "EV_RXCHAR: a character was received and put into the input buffer", wait_reports_rxchar},
        {"wait-txempty", "WaitCommEvent EV_TXEMPTY",
         "with EV_TXEMPTY in the mask, a pending wait ends with EV_TXEMPTY once the last byte written went "
         "out",
         "WaitCommEvent function (winbase.h)", "EV_TXEMPTY: the last character of the output buffer was sent",
         wait_reports_txempty},
        {"wait-earlier-event", "WaitCommEvent after an event",
         "an event of the mask (a byte received, the output gone) that happened after SetCommMask and before "
         "the wait ends the wait at once",
         "IOCTL_SERIAL_WAIT_ON_MASK (ntddser.h)",
         "when events of the current mask occurred before the wait-on-mask request is sent, the request "
         "completes at once with STATUS_SUCCESS and those events",
         wait_sees_earlier_event},
        {"wait-new-mask", "SetCommMask with a wait pending",
         "the pending wait ends at once with success and an event mask of 0",
         "WaitCommEvent function (winbase.h); IOCTL_SERIAL_WAIT_ON_MASK (ntddser.h)",
         "a SetCommMask while an overlapped wait is in progress makes the wait return at once with its event "
         "variable 0; the driver completes the pending wait with STATUS_SUCCESS and an output mask of zero",
         new_mask_ends_wait},
        {"wait-forgets-events", "SetCommMask forgets events",
         "events that happened before a new SetCommMask, or while the mask did not hold them, do not end a "
         "later wait",
         "IOCTL_SERIAL_WAIT_ON_MASK (ntddser.h); IOCTL_SERIAL_SET_WAIT_MASK (ntddser.h)",
         "a wait looks for the events of the mask given by the most recent set-wait-mask request; only "
         "events after the previous wait completed count for the next",
         new_mask_forgets_events},
        {"wait-second", "WaitCommEvent twice",
         "a second wait while one is pending fails with ERROR_INVALID_PARAMETER; the first one waits on",
         "IOCTL_SERIAL_WAIT_ON_MASK (ntddser.h)",
         "status block: STATUS_INVALID_PARAMETER means no wait events are set or a wait-on-mask request is "
         "already pending",
         second_wait_refused},
        {"purge-rxclear", "PurgeComm PURGE_RXCLEAR",
         "the received bytes are gone: ClearCommError counts none and a read gets none",
         "PurgeComm function (winbase.h)", "PURGE_RXCLEAR clears the input buffer, if the driver has one",
         purge_rxclear},
        {"purge-rxabort", "PurgeComm PURGE_RXABORT",
         "a pending read ends at once, as aborted (ERROR_OPERATION_ABORTED)",
         "PurgeComm function (winbase.h)",
         "PURGE_RXABORT ends every outstanding overlapped read and returns at once, even when the reads are "
         "not complete",
         purge_rxabort},
        {"purge-txabort", "PurgeComm PURGE_TXABORT",
         "a pending write ends at once, as aborted (ERROR_OPERATION_ABORTED)",
         "PurgeComm function (winbase.h)",
         "PURGE_TXABORT ends every outstanding overlapped write and returns at once, even when the writes "
         "are not complete",
         purge_txabort},
        {"purge-txclear", "PurgeComm PURGE_TXCLEAR", "succeeds; nothing is left counted as waiting to go out",
         "PurgeComm function (winbase.h)", "PURGE_TXCLEAR clears the output buffer, if the driver has one",
         purge_txclear},
        {"clear-error", "ClearCommError",
         "an idle port reports no errors and empty queues; received bytes are counted in cbInQue until they "
         "are read",
         "ClearCommError function (winbase.h); COMSTAT structure (winbase.h)",
         "the function reports the error mask and the device's status; cbInQue is the count of bytes "
         "received and not yet read, cbOutQue of bytes not yet sent",
         clear_error_counts},
        {"props-baud", "GetCommProperties and SetCommState baud rates",
         "every baud rate the properties call settable is accepted and kept; none outside them is accepted",
         "COMMPROP structure (winbase.h); SetCommState function (winbase.h)",
         "dwSettableBaud holds the baud rates that can be used (BAUD_USER: any); SetCommState fails when the "
         "block asks for what the device cannot do",
         properties_baud_rates},
        {"props-data-bits", "GetCommProperties and SetCommState data bits",
         "every number of data bits the properties call settable is accepted; none outside them is",
         "COMMPROP structure (winbase.h)", "wSettableData holds the numbers of data bits that can be set",
         properties_data_bits},
        {"props-stop-parity", "GetCommProperties and SetCommState stop bits and parity",
         "every stop-bit and parity setting the properties call settable is accepted; none outside them is",
         "COMMPROP structure (winbase.h); DCB structure (winbase.h)",
         "wSettableStopParity holds the stop-bit and parity settings that can be chosen; 1.5 stop bits go "
         "with 5 data bits only",
         properties_stop_parity},
        {"escape", "EscapeCommFunction",
         "SETDTR, CLRDTR, SETRTS, CLRRTS, SETXOFF, SETXON, SETBREAK and CLRBREAK each succeed, and the port "
         "sends again after CLRBREAK and SETXON",
         "EscapeCommFunction function (winbase.h)",
         "the function carries out the eight extended functions: the DTR and RTS lines, transmission as if "
         "XOFF or XON had been received, and the break state suspending transmission until it is cleared",
         escape_functions},
        {"modem-status", "GetCommModemStatus",
         "succeeds, with no bit in the value but MS_CTS_ON, MS_DSR_ON, MS_RING_ON and MS_RLSD_ON",
         "GetCommModemStatus function (winbase.h)", "the value it gives is made of the four MS_*_ON bits",
         modem_status},
        {"cancel-read", "CancelIoEx on a pending read",
         "the read ends as aborted; no byte received before the cancel is lost (it is in the read's count or "
         "comes with the next read)",
         "CancelIoEx function (ioapiset.h); IRP_MJ_READ (serial) (Serial Controller Driver Reference)",
         "a cancelled request completes with ERROR_OPERATION_ABORTED; a serial read that ends before it is "
         "full reports the bytes it transferred",
         cancel_read_keeps_bytes},
        {"cancel-write", "CancelIoEx on a pending write",
         "the write ends as aborted (ERROR_OPERATION_ABORTED)", "CancelIoEx function (ioapiset.h)",
         "the cancelled operation completes with ERROR_OPERATION_ABORTED", cancel_write},
        {"cancel-wait", "CancelIoEx on a pending wait", "the wait ends as aborted (ERROR_OPERATION_ABORTED)",
         "CancelIoEx function (ioapiset.h)", "the cancelled operation completes with ERROR_OPERATION_ABORTED",
         cancel_wait},
        {"flush", "FlushFileBuffers", "returns success once the bytes written before it have been sent",
         "PurgeComm function (winbase.h)",
         "Remarks: to empty the output buffer making sure its contents go out, call FlushFileBuffers; it "
         "does not return until every pending write is sent",
         flush_buffers},
        {"second-open", "CreateFile twice",
         "a second open of an open port fails (the port is opened for exclusive access); the first handle "
         "works on",
         "CreateFile function (fileapi.h), Communications resources",
         "a communications resource must be opened for exclusive access (share mode 0)", second_open},
        {"after-removal", "every call after a surprise removal",
         "a pending read ends with an error; every later call fails; CloseHandle succeeds",
         "IRP_MN_SURPRISE_REMOVAL (wdm.h); CloseHandle function (handleapi.h)",
         "after a surprise removal the driver fails every new request for the device, and the handles stay "
         "to be closed; closing a valid handle succeeds",
         handle_after_removal},
    };
    return table;
}

} // namespace serial_contract
