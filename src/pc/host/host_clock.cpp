// The host's side of the PC's clock: local time from the system's calendar, and the
// monotonic clock for everything that is timed.
#include <time.h>

#include <cctype>
#include <fstream>
#include <iterator>

#include "pc/clock.h"

namespace pc {

namespace {

// A rule starts with its standard time's name (three letters or more, or <...>) and then the
// offset; anything else is the name of a zone file.
bool IsZoneRule(const std::string& tz) {
    size_t i = 0;
    if (!tz.empty() && tz[0] == '<') {
        i = tz.find('>');
        if (i == std::string::npos) return false;
        ++i;
    } else {
        while (i < tz.size() && std::isalpha(uint8_t(tz[i]))) ++i;
        if (i < 3) return false;
    }
    if (i < tz.size() && (tz[i] == '+' || tz[i] == '-')) ++i;
    return i < tz.size() && std::isdigit(uint8_t(tz[i]));
}

}  // namespace

std::string HostZoneRule(const std::string& tz, const std::string& zone_dir) {
    if (IsZoneRule(tz)) return tz;
    std::string name = tz.starts_with(':') ? tz.substr(1) : tz;
    if (name.empty()) return "";
    std::string path = name.starts_with('/') ? name : zone_dir + "/" + name;
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // From version 2 on, a zone file ends with its rule for the times after its table, on a
    // line of its own: "\nCET-1CEST,M3.5.0,M10.5.0/3\n".
    if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n')
        return "";
    size_t start = data.rfind('\n', data.size() - 2);
    if (start == std::string::npos) return "";
    std::string rule = data.substr(start + 1, data.size() - start - 2);
    for (char c : rule)
        if (c < ' ' || c > '~') return "";
    return IsZoneRule(rule) ? rule : "";
}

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
