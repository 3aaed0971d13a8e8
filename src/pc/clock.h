// Time of day for the PC: the BIOS tick count and the DOS date and time come from here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pc {

inline constexpr int64_t kNsPerDay = 86'400'000'000'000;
// The PIT runs at 1193182 Hz and the BIOS counts one tick every 65536 of its periods:
// 1573040 ticks from midnight to midnight.
inline constexpr uint32_t kTicksPerDay = 1573040;

struct LocalTime {
    int year = 1980, month = 1, day = 1;
    int day_of_week = 2;  // 0 = Sunday
    int64_t ns_since_midnight = 0;

    int Hour() const { return int(ns_since_midnight / 3'600'000'000'000); }
    int Minute() const { return int(ns_since_midnight / 60'000'000'000 % 60); }
    int Second() const { return int(ns_since_midnight / 1'000'000'000 % 60); }
    int Hundredths() const { return int(ns_since_midnight / 10'000'000 % 100); }
    uint32_t Ticks() const;
    // Nanoseconds from this moment to the next tick.
    int64_t NsToNextTick() const;
};

// The PC's one source of time: the local calendar for the BIOS and DOS, and a steady count of
// nanoseconds for everything that is timed (device time-outs, waits, deadlines). Two kinds:
// the host's real clock, and a virtual one that tests move, which the PC's waits move too
// instead of blocking, so that a test runs the same safe points and waits as the program.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual LocalTime Now() = 0;
    // Nanoseconds that only ever go forward, across midnight and changes of the host's time.
    virtual int64_t MonotonicNs() = 0;
    // A virtual clock moves only when told to; a wait never blocks on real time.
    virtual bool IsVirtual() const { return false; }
    // The PC has nothing to do until deadline_ns (monotonic): a virtual clock goes there.
    virtual void Idle(int64_t deadline_ns) { (void)deadline_ns; }
    // How long a time-slice release with nothing to do lasts at least (a test's virtual clock
    // may make each take a second); 0 for as long as nothing happens.
    virtual int64_t IdleStepNs() const { return 0; }
};

// The host's local time and its monotonic clock.
// The host's time zone in the form a DOS program's TZ variable gives it, which carries its
// own daylight-saving rule ("CET-1CEST,M3.5.0,M10.5.0/3"): a host TZ already in that form as
// it stands; a zone name (":Europe/Berlin", "America/New_York" under zone_dir) or a zone
// file's path by the rule at the end of that file. Empty when there is none to be had (no
// such file, a file without a rule, or an empty TZ, which the host reads as UTC).
std::string HostZoneRule(const std::string& tz, const std::string& zone_dir);

class HostClock final : public Clock {
  public:
    LocalTime Now() override;
    int64_t MonotonicNs() override;

  private:
    // The calendar of the current second: the clock is read at every safe point, and
    // breaking a time into local date and time costs far more than reading it.
    int64_t cached_second_ = -1;
    LocalTime cached_;
};

// The virtual clock: tests set and move it. A wait with nothing to do moves it to the wait's
// deadline; a test may set an idle step that every idle time-slice release then takes.
class ManualClock final : public Clock {
  public:
    ManualClock(int year, int month, int day, int hour, int minute, int second = 0);
    LocalTime Now() override { return now_; }
    // The days since 1970 and the time of day, as one count.
    int64_t MonotonicNs() override;
    bool IsVirtual() const override { return true; }
    void Idle(int64_t deadline_ns) override;
    int64_t IdleStepNs() const override { return idle_step_ns_; }
    // Told whenever the clock moves (the machine then looks at the time at its next safe
    // point, as it would have found the time moved on a real clock).
    void OnMove(std::function<void()> moved) { moved_ = std::move(moved); }

    void Set(int year, int month, int day, int hour, int minute, int second = 0);
    void SetTicks(uint32_t ticks);
    void AdvanceNs(int64_t ns);
    void AdvanceTicks(uint32_t n);
    void AdvanceSeconds(int64_t s) { AdvanceNs(s * 1'000'000'000); }
    void SetIdleStepTicks(uint32_t n);

  private:
    void Moved() {
        if (moved_) moved_();
    }

    LocalTime now_;
    int64_t idle_step_ns_ = 0;
    std::function<void()> moved_;
};

}  // namespace pc
