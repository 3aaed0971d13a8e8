#include "pc/speaker.h"

#include <utility>

namespace pc {

namespace {

constexpr uint8_t kGate = 0x01, kSpeakerData = 0x02;

int64_t InputTicks(int64_t ns) {
    return ns <= 0 ? 0 : int64_t((__int128(ns) * Pit8254Speaker::kInputHz) / 1'000'000'000);
}

}  // namespace

Pit8254Speaker::Pit8254Speaker(const int64_t* now_ns, std::function<void(unsigned)> tone)
    : now_ns_(now_ns), tone_(std::move(tone)) {}

uint32_t Pit8254Speaker::Count() const {
    if (!counting_) return reload_;
    uint32_t d = Divisor();
    if (!(port_b_bits_ & kGate)) return d;
    auto elapsed = uint64_t(InputTicks(*now_ns_ - loaded_ns_));
    // A square wave counts down by two, twice per period; the other modes by one.
    if (mode_ == 3) return d - uint32_t((elapsed * 2) % d);
    return d - uint32_t(elapsed % d);
}

bool Pit8254Speaker::Output() const {
    if (!counting_ || !(port_b_bits_ & kGate)) return true;
    auto elapsed = uint64_t(InputTicks(*now_ns_ - loaded_ns_));
    uint32_t d = Divisor();
    uint32_t phase = uint32_t(elapsed % d);
    switch (mode_) {
        case 2:
            return phase != d - 1;  // low for one input clock per period
        case 3:
            return phase < (d + 1) / 2;
        case 0:
            return elapsed >= d;  // high once the count has run out
        default:
            return true;
    }
}

void Pit8254Speaker::Update() {
    bool sounding = (port_b_bits_ & (kGate | kSpeakerData)) == (kGate | kSpeakerData) &&
                    counting_ && mode_ == 3;
    unsigned hz = sounding ? unsigned((kInputHz + Divisor() / 2) / Divisor()) : 0;
    if (hz == hz_) return;
    hz_ = hz;
    if (tone_) tone_(hz);
}

uint8_t Pit8254Speaker::TimerPorts::Read(uint16_t offset) {
    if (offset != 0) return 0xFF;  // the control word cannot be read back
    uint16_t value = s_.latched_ ? s_.latch_ : uint16_t(s_.Count());
    bool high = false;
    switch (s_.access_) {
        case 1:
            break;
        case 2:
            high = true;
            break;
        default:
            high = s_.latch_high_next_;
            s_.latch_high_next_ = !s_.latch_high_next_;
            break;
    }
    if (s_.access_ != 3 || !s_.latch_high_next_) s_.latched_ = false;
    return high ? uint8_t(value >> 8) : uint8_t(value);
}

void Pit8254Speaker::TimerPorts::Write(uint16_t offset, uint8_t value) {
    if (offset == 1) {
        if ((value >> 6) != 2) return;  // channels 0 and 1, and the read-back command
        uint8_t access = (value >> 4) & 3;
        if (access == 0) {  // counter latch
            if (!s_.latched_) {
                s_.latch_ = uint16_t(s_.Count());
                s_.latched_ = true;
                s_.latch_high_next_ = false;
            }
            return;
        }
        s_.access_ = access;
        s_.mode_ = uint8_t((value >> 1) & 7);
        if (s_.mode_ > 5) s_.mode_ -= 4;  // 6 and 7 are 2 and 3 again
        s_.high_next_ = false;
        s_.latch_high_next_ = false;
        s_.latched_ = false;
        // A new control word stops the channel until its count is written.
        s_.counting_ = false;
        s_.Update();
        return;
    }
    switch (s_.access_) {
        case 1:
            s_.reload_ = value;
            break;
        case 2:
            s_.reload_ = uint16_t(value << 8);
            break;
        default:
            if (!s_.high_next_) {
                s_.reload_ = uint16_t((s_.reload_ & 0xFF00) | value);
                s_.high_next_ = true;
                return;  // the count is loaded with its high byte
            }
            s_.reload_ = uint16_t((s_.reload_ & 0x00FF) | (value << 8));
            s_.high_next_ = false;
            break;
    }
    // A square wave already running takes a new count at the end of its half period; the
    // pitch changes at once to the ear, so the model loads it now.
    s_.counting_ = true;
    s_.loaded_ns_ = *s_.now_ns_;
    s_.Update();
}

uint8_t Pit8254Speaker::PortB::Read(uint16_t) {
    // The refresh toggle flips every 15 us on an AT.
    bool refresh = ((*s_.now_ns_ / 15'000) & 1) != 0;
    return uint8_t(s_.port_b_bits_ | (refresh ? 0x10 : 0) | (s_.Output() ? 0x20 : 0));
}

void Pit8254Speaker::PortB::Write(uint16_t, uint8_t value) {
    bool rising = !(s_.port_b_bits_ & kGate) && (value & kGate);
    s_.port_b_bits_ = uint8_t(value & 0x0F);
    if (rising) s_.loaded_ns_ = *s_.now_ns_;  // the gate's rise starts the count again
    s_.Update();
}

}  // namespace pc
