// The host's side of the PC's clock: local time from the system's calendar, and the
// monotonic clock for everything that is timed.
#include <time.h>

#include "pc/clock.h"

namespace pc {

LocalTime HostClock::Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != cached_second_) {
        tm parts{};
        time_t secs = ts.tv_sec;
        localtime_r(&secs, &parts);
        cached_.year = parts.tm_year + 1900;
        cached_.month = parts.tm_mon + 1;
        cached_.day = parts.tm_mday;
        cached_.day_of_week = parts.tm_wday;
        int sec = parts.tm_sec > 59 ? 59 : parts.tm_sec;  // a leap second stays in its minute
        cached_.ns_since_midnight =
            ((int64_t(parts.tm_hour) * 60 + parts.tm_min) * 60 + sec) * 1'000'000'000;
        cached_second_ = ts.tv_sec;
    }
    LocalTime lt = cached_;
    lt.ns_since_midnight += ts.tv_nsec;
    return lt;
}

int64_t HostClock::MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace pc
