// A serial line that lives in memory, for tests: one end is a Line for a UART, the other is
// the test's, playing the caller or a scripted modem. Each direction holds a bounded number
// of bytes (a writer finds the line full, as a socket's buffer fills), may deliver a byte
// only some time after it was written (latency, on the machine's clock), and may flip bits
// on the way (noise, from a seeded generator, so a run repeats exactly).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pc/host/line.h"

namespace pc::host {

struct MemoryLineOptions {
    size_t capacity = 4096;  // bytes each direction holds before it refuses more
    // A byte can be read at the far end this long after it was written. Needs the clock.
    int64_t latency_ns = 0;
    std::function<int64_t()> clock;  // nanoseconds
    // The chance of each bit being flipped, either way. With parity on (the settings the
    // UART gave), a byte that arrives with an odd number of flipped bits carries a parity
    // error, as a receiver would find.
    double noise_rate = 0;
    uint64_t seed = 1;
    // A line with a speed and format of its own, as a serial device has: the UART starts from
    // them.
    std::optional<LineSettings> settings;
    // Bytes arrive at the line's speed (a serial device), or as the host has them (a socket).
    bool paced = true;
};

struct MemoryLineState;

// The test's end of the line. A handle: copies share the one line.
class MemoryLinePeer {
  public:
    explicit MemoryLinePeer(std::shared_ptr<MemoryLineState> state) : s_(std::move(state)) {}

    // Toward the UART. Returns how many bytes the line took (it may be full).
    size_t Send(std::string_view bytes);
    // One byte with receive errors (kRxParityError, kRxFramingError).
    bool SendWithErrors(uint8_t byte, uint8_t errors);
    // A break as the UART's receiver sees one: a byte 0 with kRxBreak.
    bool SendBreak() { return SendWithErrors(0, kRxBreak); }
    // Bytes toward the UART that it has not read yet.
    size_t QueuedToUart() const;

    // What the UART sent and has arrived, up to max bytes, taken off the line.
    std::string Take(size_t max = SIZE_MAX);
    // Bytes from the UART still on the line (arrived or not).
    size_t QueuedFromUart() const;

    void SetInputs(const ModemInputs& inputs);
    ModemInputs Inputs() const;
    void SetCarrier(bool dcd);
    void SetRing(bool ri);
    void SetCts(bool cts);
    void SetDsr(bool dsr);
    // The far end goes away: carrier drops and the line discards what the UART writes.
    void HangUp();

    bool Dtr() const;
    bool Rts() const;
    const LineSettings& Settings() const;
    int SettingsChanges() const;  // how many times the UART set them
    // The breaks the UART sent, each with how long the line held it (on the line's clock).
    const std::vector<int64_t>& Breaks() const;
    bool InBreak() const;

  private:
    std::shared_ptr<MemoryLineState> s_;
};

struct MemoryLinePair {
    std::unique_ptr<Line> line;  // for the UART
    MemoryLinePeer peer;         // for the test
};

MemoryLinePair MakeMemoryLinePair(MemoryLineOptions options = {});

}  // namespace pc::host
