// Time of day for the PC: the BIOS tick count and the DOS date and time come from here.
#pragma once

#include <cstdint>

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

class Clock {
  public:
    virtual ~Clock() = default;
    virtual LocalTime Now() = 0;
    // A manual clock never lets a wait block on real time.
    virtual bool IsManual() const { return false; }
    // Called by the time-slice release when the PC has nothing to do.
    virtual void Idle() {}
};

// The host's local time.
class HostClock final : public Clock {
  public:
    LocalTime Now() override;

  private:
    // The calendar of the current second: the clock is read at every safe point, and
    // breaking a time into local date and time costs far more than reading it.
    int64_t cached_second_ = -1;
    LocalTime cached_;
};

// A clock that tests set and move; it may step forward by itself each time the PC idles.
class ManualClock final : public Clock {
  public:
    ManualClock(int year, int month, int day, int hour, int minute, int second = 0);
    LocalTime Now() override { return now_; }
    bool IsManual() const override { return true; }
    void Idle() override { AdvanceNs(idle_step_ns_); }

    void Set(int year, int month, int day, int hour, int minute, int second = 0);
    void SetTicks(uint32_t ticks);
    void AdvanceNs(int64_t ns);
    void AdvanceTicks(uint32_t n);
    void AdvanceSeconds(int64_t s) { AdvanceNs(s * 1'000'000'000); }
    void SetIdleStepTicks(uint32_t n);

  private:
    LocalTime now_;
    int64_t idle_step_ns_ = 0;
};

}  // namespace pc
