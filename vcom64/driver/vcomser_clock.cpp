#include "vcomser_clock.h"

#include "vcomdev.h"

namespace {

// The longest due time a 64-bit count of 100 ns units holds, in milliseconds (over 29 000 years).
constexpr ULONGLONG kLongestMs = 0x7FFFFFFFFFFFFFFFULL / static_cast<ULONGLONG>(VCOM_MS);

} // namespace

ULONGLONG VCOMSER_NowMs(VOID) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    ULONGLONG ticks = static_cast<ULONGLONG>(counter.QuadPart);
    ULONGLONG perSecond = static_cast<ULONGLONG>(frequency.QuadPart);
    if (perSecond == 0)
        return 0;
    // Whole seconds and the rest apart, so that a long uptime does not overflow the product.
    return ticks / perSecond * 1000 + ticks % perSecond * 1000 / perSecond;
}

LARGE_INTEGER VCOMSER_RelativeDue(ULONGLONG Ms) {
    if (Ms > kLongestMs)
        Ms = kLongestMs;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(Ms * static_cast<ULONGLONG>(VCOM_MS));
    return due;
}
