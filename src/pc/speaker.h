// The PC speaker as a program drives it: channel 2 of the 8254 timer chip (ports 0x42 and
// 0x43) divides the 1193182 Hz input clock, and port 0x61 gates the channel (bit 0) and
// connects its output to the speaker (bit 1). A tone sounds while both bits are set and the
// channel runs as a square wave; its pitch is the input clock over the divisor (0 counts as
// 65536). Bit 5 of port 0x61 reads the channel's output, bit 4 the refresh toggle that
// programs time short waits by.
//
// Channels 0 and 1 are the tick and the refresh of the PC; the machine keeps the tick from
// the host's clock, so their control words are taken and dropped, and their counters are
// not on the bus.
#pragma once

#include <cstdint>
#include <functional>

#include "pc/io_bus.h"

namespace pc {

class Pit8254Speaker {
  public:
    static constexpr uint32_t kInputHz = 1193182;

    // now: the machine's monotonic nanoseconds; tone: the speaker's pitch in Hz whenever it
    // changes, 0 for silence.
    Pit8254Speaker(const int64_t* now_ns, std::function<void(unsigned)> tone);

    IoDevice& timer() { return timer_; }    // 0x42 and 0x43, at offsets 0 and 1
    IoDevice& port_b() { return port_b_; }  // 0x61
    unsigned Hz() const { return hz_; }

  private:
    class TimerPorts final : public IoDevice {
      public:
        explicit TimerPorts(Pit8254Speaker& s) : s_(s) {}
        uint8_t Read(uint16_t offset) override;
        void Write(uint16_t offset, uint8_t value) override;

      private:
        Pit8254Speaker& s_;
    };
    class PortB final : public IoDevice {
      public:
        explicit PortB(Pit8254Speaker& s) : s_(s) {}
        uint8_t Read(uint16_t) override;
        void Write(uint16_t, uint8_t value) override;

      private:
        Pit8254Speaker& s_;
    };

    uint32_t Divisor() const { return reload_ == 0 ? 65536u : reload_; }
    // The counter's value and output now, from the time since the count was loaded.
    uint32_t Count() const;
    bool Output() const;
    // Works the tone out from the state and reports it when it changed.
    void Update();

    const int64_t* now_ns_;
    std::function<void(unsigned)> tone_;
    TimerPorts timer_{*this};
    PortB port_b_{*this};

    uint8_t mode_ = 3;
    uint8_t access_ = 3;      // 1 low byte, 2 high byte, 3 low then high
    bool high_next_ = false;  // low-then-high access: the next byte is the high one
    uint16_t reload_ = 0;
    bool counting_ = false;  // a full count has been written since the control word
    int64_t loaded_ns_ = 0;  // when the count started (the last load or gate rise)
    bool latched_ = false;
    uint16_t latch_ = 0;
    bool latch_high_next_ = false;
    uint8_t port_b_bits_ = 0;  // bits 0-3 as written
    unsigned hz_ = 0;
};

}  // namespace pc
