// What a device on a line (a UART, the resident FOSSIL) sees of the host behind its pins: it
// hands bytes over while there is room, is fed input as it makes room, and sets and reads the
// modem lines and the line's settings. The host's side (pc/host/line_frontend.h) implements
// it; a device knows nothing else of the host, and never waits on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "pc/host/line.h"

namespace pc::host {

// The receiving side of a device, as the frontend feeds it.
class LineDevice {
  public:
    virtual ~LineDevice() = default;
    // How many bytes the device would take from the line now: none while it has no room or
    // while its receiver is cut off from the line (loopback).
    virtual size_t RoomForInput() const = 0;
    // Bytes from the line, each with its receive errors (kRx* bits); never more than the room.
    virtual void Input(const uint8_t* data, const uint8_t* errors, size_t n) = 0;
    // The modem inputs are now these.
    virtual void InputsChanged(const ModemInputs& inputs) = 0;
};

class DeviceFrontend {
  public:
    // What a device hands over is gathered, to go to the host many bytes at a time: it goes
    // once kFlushAt are there (or as the implementation decides), and the gathering holds at
    // most kOutMax before the device has to wait.
    static constexpr size_t kFlushAt = 8192;
    static constexpr size_t kOutMax = 16384;

    DeviceFrontend() : out_(std::make_unique<uint8_t[]>(kOutMax)) {}
    virtual ~DeviceFrontend() = default;
    DeviceFrontend(const DeviceFrontend&) = delete;
    DeviceFrontend& operator=(const DeviceFrontend&) = delete;

    // The device to feed, or nullptr. It hears of the modem inputs at once.
    virtual void Attach(LineDevice* device) = 0;
    // What the line is set to of its own (a serial device's speed, format, DTR and RTS), for
    // the device to start from; then the device's state at power-on, as the line already has
    // it, so that later calls pass only what differs.
    virtual std::optional<LineSettings> CurrentSettings() const = 0;
    virtual std::optional<ModemOutputs> CurrentOutputs() const = 0;
    virtual void Baseline(const LineSettings& settings, const ModemOutputs& outputs) = 0;

    // --- bytes out, one at a time while there is room ---
    bool HasRoom() const { return out_len_ - out_pos_ < room_max_; }
    // Inline and without a call for all but the first byte of a gathering, the one that
    // reaches the flush mark and one that needs room made: a FOSSIL puts every byte the
    // program sends, a UART every byte its transmitter shifts out.
    [[gnu::always_inline]] void Put(uint8_t byte) {
        size_t len = out_len_;
        if (len == 0 || len == kOutMax) return PutFirstOrLast(byte);
        out_[len++] = byte;
        out_len_ = len;
        // A host that took less last time is asked again when it says it has room.
        if (len - out_pos_ >= flush_at_ && !line_blocked_) Flush();
    }
    // What was gathered goes to the host as far as it takes it now.
    virtual void Flush() = 0;
    // The program let its output go (a UART's transmit FIFO cleared, a FOSSIL's buffer
    // purged): what was gathered goes, and what the host still holds and can take back.
    virtual void DropOutput() = 0;
    // Gathered bytes, or bytes the line itself holds, still wait for the host.
    bool OutputPending() const { return out_len_ != 0 || line_blocked_; }

    // --- input: the device made room, and what waits for it comes in as far as it fits ---
    virtual void FeedDevice() = 0;

    // --- the modem lines and the settings; only changes reach the line ---
    virtual const ModemInputs& Inputs() const = 0;
    // What the line was last set to.
    virtual const ModemOutputs& Outputs() const = 0;
    virtual const LineSettings& Settings() const = 0;
    virtual void SetOutputs(const ModemOutputs& outputs) = 0;
    virtual void SetSettings(const LineSettings& settings) = 0;
    // A break: held on the line until off, and for one character time at least.
    virtual void SetBreak(bool on) = 0;
    // Whether the line's bytes arrive at its speed (a serial device), not as the host has them.
    virtual bool Paced() const = 0;

  protected:
    virtual void PutFirstOrLast(uint8_t byte) = 0;

    // The gathering, which the implementation empties: bytes out_[out_pos_, out_len_).
    std::unique_ptr<uint8_t[]> out_;
    size_t out_pos_ = 0, out_len_ = 0;
    size_t flush_at_ = kFlushAt;
    // What the gathering holds before the device waits: kOutMax, or less where the
    // implementation keeps the host's queue small as well.
    size_t room_max_ = kOutMax;
    bool line_blocked_ = false;  // the host took less than offered, or the line holds bytes
};

}  // namespace pc::host
