#include "pc/clock.h"

#include <chrono>

namespace pc {

namespace {

__extension__ using Int128 = __int128;

constexpr int64_t kPitHz = 1193182;
constexpr int64_t kTickDivisor = 65536;

// Nanoseconds since midnight at which tick t begins (the smallest ns with Ticks() >= t).
int64_t TickStartNs(int64_t t) {
    Int128 num = Int128(t) * kTickDivisor * 1'000'000'000;
    return int64_t((num + kPitHz - 1) / kPitHz);
}

void FillDate(LocalTime& lt, std::chrono::sys_days d) {
    std::chrono::year_month_day ymd{d};
    lt.year = int(ymd.year());
    lt.month = int(unsigned(ymd.month()));
    lt.day = int(unsigned(ymd.day()));
    lt.day_of_week = int(std::chrono::weekday{d}.c_encoding());
}

std::chrono::sys_days DateOf(const LocalTime& lt) {
    return std::chrono::sys_days{std::chrono::year{lt.year} /
                                 std::chrono::month(unsigned(lt.month)) /
                                 std::chrono::day(unsigned(lt.day))};
}

}  // namespace

uint32_t LocalTime::Ticks() const {
    Int128 t = Int128(ns_since_midnight) * kPitHz / (int64_t(kTickDivisor) * 1'000'000'000);
    // The count wraps to 0 when it would reach the day's total.
    return t >= kTicksPerDay ? kTicksPerDay - 1 : uint32_t(t);
}

int64_t LocalTime::NsToNextTick() const {
    // The day's last count lasts until midnight (Ticks holds it there), where the next comes.
    int64_t next = TickStartNs(int64_t(Ticks()) + 1);
    if (next > kNsPerDay || next <= ns_since_midnight) next = kNsPerDay;
    return next - ns_since_midnight;
}

ManualClock::ManualClock(int year, int month, int day, int hour, int minute, int second) {
    Set(year, month, day, hour, minute, second);
}

void ManualClock::Set(int year, int month, int day, int hour, int minute, int second) {
    now_.year = year;
    now_.month = month;
    now_.day = day;
    FillDate(now_, DateOf(now_));
    now_.ns_since_midnight = ((int64_t(hour) * 60 + minute) * 60 + second) * 1'000'000'000;
    Moved();
}

void ManualClock::SetTicks(uint32_t ticks) {
    now_.ns_since_midnight = TickStartNs(ticks);
    Moved();
}

int64_t ManualClock::MonotonicNs() {
    return int64_t(DateOf(now_).time_since_epoch().count()) * kNsPerDay + now_.ns_since_midnight;
}

void ManualClock::Idle(int64_t deadline_ns) {
    int64_t step = deadline_ns - MonotonicNs();
    if (step > 0) AdvanceNs(step);
}

void ManualClock::AdvanceNs(int64_t ns) {
    int64_t t = now_.ns_since_midnight + ns;
    auto d = DateOf(now_);
    while (t >= kNsPerDay) {
        t -= kNsPerDay;
        d += std::chrono::days{1};
    }
    FillDate(now_, d);
    now_.ns_since_midnight = t;
    Moved();
}

void ManualClock::AdvanceTicks(uint32_t n) {
    // Step to the start of the tick n ticks on, so that a test lands on exact tick counts.
    int64_t target = int64_t(now_.Ticks()) + n;
    int64_t days = target / kTicksPerDay;
    int64_t ns = TickStartNs(target % kTicksPerDay);
    AdvanceNs(days * kNsPerDay + ns - now_.ns_since_midnight);
}

void ManualClock::SetIdleStepTicks(uint32_t n) {
    idle_step_ns_ = TickStartNs(n);
}

}  // namespace pc
