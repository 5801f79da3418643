// The system clock (100 ns units since 1601, UTC), tick counts, local time and the conversion
// of times to calendar fields.
#include "internal.h"

#include <chrono>
#include <ctime>

namespace wk::internal {
namespace {

const LONGLONG kUnixEpochIn1601 = 116444736000000000LL; // 1970-01-01 in 100 ns units since 1601
const LONGLONG kTicksPerDay = 864000000000LL;
const ULONG kTimeIncrement = 156250; // 15.625 ms per clock tick

LONGLONG steady_100ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           100;
}

const LONGLONG boot_time = steady_100ns();

bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

const int kDaysInMonth[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                 {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

} // namespace
} // namespace wk::internal

using namespace wk::internal;

extern "C" {

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    CurrentTime->QuadPart =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 + kUnixEpochIn1601;
}

ULONGLONG NTAPI KeQueryInterruptTime(VOID) {
    return static_cast<ULONGLONG>(steady_100ns() - boot_time);
}

VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount) {
    TickCount->QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime() / kTimeIncrement);
}

ULONG NTAPI KeQueryTimeIncrement(VOID) {
    return kTimeIncrement;
}

LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    if (PerformanceFrequency != nullptr) {
        PerformanceFrequency->QuadPart = 10000000; // 100 ns resolution
    }
    LARGE_INTEGER value;
    value.QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime());
    return value;
}

VOID NTAPI ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime) {
    time_t seconds = static_cast<time_t>((SystemTime->QuadPart - kUnixEpochIn1601) / 10000000);
    struct tm local;
    localtime_r(&seconds, &local);
    LocalTime->QuadPart = SystemTime->QuadPart + static_cast<LONGLONG>(local.tm_gmtoff) * 10000000;
}

VOID NTAPI ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime) {
    time_t seconds = static_cast<time_t>((LocalTime->QuadPart - kUnixEpochIn1601) / 10000000);
    struct tm local;
    localtime_r(&seconds, &local);
    SystemTime->QuadPart = LocalTime->QuadPart - static_cast<LONGLONG>(local.tm_gmtoff) * 10000000;
}

VOID NTAPI RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields) {
    LONGLONG t = Time->QuadPart;
    LONGLONG days = t / kTicksPerDay;
    LONGLONG rest = t % kTicksPerDay;
    TimeFields->Milliseconds = static_cast<SHORT>((rest / 10000) % 1000);
    LONGLONG seconds = rest / 10000000;
    TimeFields->Second = static_cast<SHORT>(seconds % 60);
    TimeFields->Minute = static_cast<SHORT>((seconds / 60) % 60);
    TimeFields->Hour = static_cast<SHORT>(seconds / 3600);
    TimeFields->Weekday = static_cast<SHORT>((days + 1) % 7); // 1 January 1601 was a Monday
    int year = 1601;
    for (;;) {
        int length = is_leap(year) ? 366 : 365;
        if (days < length) {
            break;
        }
        days -= length;
        ++year;
    }
    int month = 0;
    const int *table = kDaysInMonth[is_leap(year) ? 1 : 0];
    while (days >= table[month]) {
        days -= table[month];
        ++month;
    }
    TimeFields->Year = static_cast<SHORT>(year);
    TimeFields->Month = static_cast<SHORT>(month + 1);
    TimeFields->Day = static_cast<SHORT>(days + 1);
}

BOOLEAN NTAPI RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time) {
    if (TimeFields->Year < 1601 || TimeFields->Month < 1 || TimeFields->Month > 12 || TimeFields->Day < 1 ||
        TimeFields->Hour < 0 || TimeFields->Hour > 23 || TimeFields->Minute < 0 || TimeFields->Minute > 59 ||
        TimeFields->Second < 0 || TimeFields->Second > 59 || TimeFields->Milliseconds < 0 ||
        TimeFields->Milliseconds > 999) {
        return FALSE;
    }
    const int *table = kDaysInMonth[is_leap(TimeFields->Year) ? 1 : 0];
    if (TimeFields->Day > table[TimeFields->Month - 1]) {
        return FALSE;
    }
    LONGLONG days = 0;
    for (int year = 1601; year < TimeFields->Year; ++year) {
        days += is_leap(year) ? 366 : 365;
    }
    for (int month = 0; month < TimeFields->Month - 1; ++month) {
        days += table[month];
    }
    days += TimeFields->Day - 1;
    Time->QuadPart = days * kTicksPerDay +
                     ((TimeFields->Hour * 3600LL + TimeFields->Minute * 60LL + TimeFields->Second) * 1000LL +
                      TimeFields->Milliseconds) *
                         10000LL;
    return TRUE;
}

VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    fatal("bug-check", nullptr, "KeBugCheckEx", "driver called KeBugCheckEx(0x%08lX, %llx, %llx, %llx, %llx)",
          static_cast<unsigned long>(BugCheckCode), static_cast<unsigned long long>(P1),
          static_cast<unsigned long long>(P2), static_cast<unsigned long long>(P3),
          static_cast<unsigned long long>(P4));
}

VOID NTAPI KeBugCheck(ULONG BugCheckCode) {
    KeBugCheckEx(BugCheckCode, 0, 0, 0, 0);
}

} // extern "C"
