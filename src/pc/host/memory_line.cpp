/*
 * Joins the two ends of an in-memory serial line through one shared state object with a queue for
 * each direction. A byte sent from either end passes through Carry, which may flip bits and stamps
 * the time it falls due, and the other end can take it only once the clock reaches that time. Both
 * ends hold the state by shared pointer, so it lives as long as either does. Nothing here locks,
 * so the ends must not be used from two threads at once.
 */
#include "pc/host/memory_line.h"

#include <algorithm>
#include <cmath>
#include <deque>

namespace pc::host {

struct MemoryLineState {
    struct Byte {
        uint8_t data;
        uint8_t errors;
        int64_t due;
    };

    MemoryLineOptions options;
    uint64_t rng;
    uint64_t flip_threshold = 0;
    std::deque<Byte> to_uart, from_uart;
    ModemInputs inputs;
    bool gone = false;
    bool dtr = true, rts = true;
    LineSettings settings;
    int settings_changes = 0;
    std::vector<int64_t> breaks;
    bool in_break = false;
    int64_t break_since = 0;

    explicit MemoryLineState(MemoryLineOptions o) : options(std::move(o)), rng(options.seed) {
        if (options.settings) settings = *options.settings;
        double rate = std::clamp(options.noise_rate, 0.0, 1.0);
        // The chance becomes a threshold for a 64-bit draw: 0.5 gives 2^63, so half the draws fall
        // below it. A rate of 1 would give 2^64, which does not fit the type, hence the separate
        // case.
        flip_threshold = rate >= 1.0 ? UINT64_MAX : uint64_t(std::ldexp(rate, 64));
    }

    int64_t Now() const { return options.clock ? options.clock() : 0; }
    // Without a clock both this and Now give 0, so the latency is ignored and a byte is readable
    // at once.
    int64_t Due() const { return options.clock ? Now() + options.latency_ns : 0; }

    // splitmix64: the same sequence on every platform for a seed.
    uint64_t Next() {
        uint64_t z = (rng += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    Byte Carry(uint8_t data, uint8_t errors) {
        // A noiseless line draws no random numbers; otherwise each byte takes exactly eight draws,
        // whatever its value.
        if (flip_threshold != 0) {
            uint8_t flips = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (Next() < flip_threshold) flips = uint8_t(flips | (1 << bit));
            data ^= flips;
            // Parity only notices an odd number of flips: flips of 0x05 change two bits and pass
            // unmarked, 0x04 changes one and is marked.
            if (settings.parity != 'N' && (__builtin_popcount(flips) & 1)) errors |= kRxParityError;
        }
        return {data, errors, Due()};
    }

    // Counts from the front and stops at the first byte not yet due, so order is kept: with due
    // times 10, 20 and 30 at time 20 the result is 2.
    size_t Arrived(const std::deque<Byte>& q, size_t max) const {
        int64_t now = Now();
        size_t n = 0;
        while (n < q.size() && n < max && q[n].due <= now) ++n;
        return n;
    }
};

namespace {

class MemoryLine final : public Line {
  public:
    bool AsksTheHost() const override { return false; }
    bool Paced() const override { return s_->options.paced; }
    explicit MemoryLine(std::shared_ptr<MemoryLineState> s) : s_(std::move(s)) {}

    size_t Write(const uint8_t* data, size_t n) override {
        // After a hangup the bytes count as written, so the writer never finds the line full.
        if (s_->gone) return n;
        // The min keeps the unsigned subtraction from wrapping. With a capacity of 4096 and 4090
        // queued, a write of 10 takes 6.
        size_t room = s_->options.capacity - std::min(s_->options.capacity, s_->from_uart.size());
        size_t k = std::min(n, room);
        for (size_t i = 0; i < k; ++i) s_->from_uart.push_back(s_->Carry(data[i], 0));
        return k;
    }

    size_t Read(uint8_t* data, size_t n) override {
        // The error flags are read into this scratch buffer and dropped, which limits each pass to
        // 64 bytes.
        uint8_t errors[64];
        size_t total = 0;
        while (total < n) {
            size_t got = ReadWithErrors(data + total, errors, std::min(n - total, sizeof errors));
            if (got == 0) break;
            total += got;
        }
        return total;
    }

    size_t ReadWithErrors(uint8_t* data, uint8_t* errors, size_t n) override {
        if (!s_->rts) return 0;  // held back, as a modem holds data while RTS is down
        size_t k = s_->Arrived(s_->to_uart, n);
        for (size_t i = 0; i < k; ++i) {
            data[i] = s_->to_uart.front().data;
            errors[i] = s_->to_uart.front().errors;
            s_->to_uart.pop_front();
        }
        return k;
    }

    void SetOutputs(bool dtr, bool rts) override {
        s_->dtr = dtr;
        s_->rts = rts;
    }

    ModemInputs Inputs() override {
        ModemInputs in = s_->inputs;
        if (s_->gone) in.dcd = false;
        return in;
    }

    void SetSettings(const LineSettings& settings) override {
        s_->settings = settings;
        ++s_->settings_changes;
    }

    // Repeating the current state does nothing, so one break makes one entry: on at 100 and off at
    // 350 records 250.
    void SetBreak(bool on) override {
        if (on == s_->in_break) return;
        s_->in_break = on;
        if (on)
            s_->break_since = s_->Now();
        else
            s_->breaks.push_back(s_->Now() - s_->break_since);
    }

    // These are the line's own settings from the options, not the ones SetSettings stored last.
    std::optional<LineSettings> CurrentSettings() const override { return s_->options.settings; }

    int64_t NsToNextEvent() const override {
        // While RTS is down a read returns nothing even if bytes are due, so there is no event to
        // wait for.
        if (!s_->rts || s_->to_uart.empty()) return -1;
        return std::max<int64_t>(0, s_->to_uart.front().due - s_->Now());
    }

  private:
    std::shared_ptr<MemoryLineState> s_;
};

}  // namespace

size_t MemoryLinePeer::Send(std::string_view bytes) {
    size_t room = s_->options.capacity - std::min(s_->options.capacity, s_->to_uart.size());
    size_t k = std::min(bytes.size(), room);
    for (size_t i = 0; i < k; ++i) s_->to_uart.push_back(s_->Carry(uint8_t(bytes[i]), 0));
    return k;
}

bool MemoryLinePeer::SendWithErrors(uint8_t byte, uint8_t errors) {
    if (s_->to_uart.size() >= s_->options.capacity) return false;
    s_->to_uart.push_back(
        s_->Carry(byte, uint8_t(errors & (kRxParityError | kRxFramingError | kRxBreak))));
    return true;
}

size_t MemoryLinePeer::QueuedToUart() const {
    return s_->to_uart.size();
}

std::string MemoryLinePeer::Take(size_t max) {
    size_t k = s_->Arrived(s_->from_uart, max);
    std::string out;
    out.reserve(k);
    for (size_t i = 0; i < k; ++i) {
        out.push_back(char(s_->from_uart.front().data));
        s_->from_uart.pop_front();
    }
    return out;
}

size_t MemoryLinePeer::QueuedFromUart() const {
    return s_->from_uart.size();
}

void MemoryLinePeer::SetInputs(const ModemInputs& inputs) {
    s_->inputs = inputs;
}
ModemInputs MemoryLinePeer::Inputs() const {
    return s_->inputs;
}
void MemoryLinePeer::SetCarrier(bool dcd) {
    s_->inputs.dcd = dcd;
}
void MemoryLinePeer::SetRing(bool ri) {
    s_->inputs.ri = ri;
}
void MemoryLinePeer::SetCts(bool cts) {
    s_->inputs.cts = cts;
}
void MemoryLinePeer::SetDsr(bool dsr) {
    s_->inputs.dsr = dsr;
}
// Bytes already queued toward the UART stay readable. The stored inputs keep their carrier bit;
// only the UART's view of it is forced off.
void MemoryLinePeer::HangUp() {
    s_->gone = true;
    s_->from_uart.clear();
}
bool MemoryLinePeer::Dtr() const {
    return s_->dtr;
}
bool MemoryLinePeer::Rts() const {
    return s_->rts;
}
const LineSettings& MemoryLinePeer::Settings() const {
    return s_->settings;
}
int MemoryLinePeer::SettingsChanges() const {
    return s_->settings_changes;
}
const std::vector<int64_t>& MemoryLinePeer::Breaks() const {
    return s_->breaks;
}
bool MemoryLinePeer::InBreak() const {
    return s_->in_break;
}

MemoryLinePair MakeMemoryLinePair(MemoryLineOptions options) {
    auto state = std::make_shared<MemoryLineState>(std::move(options));
    return {std::make_unique<MemoryLine>(state), MemoryLinePeer(state)};
}

}  // namespace pc::host
