// Between a device (a UART) and the host line behind its pins. The device stays a pure
// device: it hands bytes over, takes bytes when it has room, and says what its modem outputs
// and line settings are. Everything that costs a system call or a wait happens here: what the
// device sends is gathered and goes to the host many bytes a call; what the host has for the
// device is read ahead, as a modem's buffer holds it, and given to the device as it makes
// room; room to send and input to take are waited for through the event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pc/host/device_frontend.h"
#include "pc/host/event_loop.h"
#include "pc/host/line.h"

namespace pc::host {

class LineFrontend final : public EventSource, public DeviceFrontend {
  public:
    LineFrontend(std::unique_ptr<Line> line, EventLoop& loop);
    ~LineFrontend() override;
    LineFrontend(const LineFrontend&) = delete;
    LineFrontend& operator=(const LineFrontend&) = delete;

    // The device to feed, or nullptr. It hears of the modem inputs at once.
    void Attach(LineDevice* device) override;
    // The line a listening endpoint's caller came in on, in place of the one that stood for
    // it until then (no carrier, nothing moved); the device hears of its modem inputs.
    void Answer(std::unique_ptr<Line> line);

    // What the line is set to of its own (a serial device's speed, format, DTR and RTS), for
    // the device to start from, so that taking the port over changes none of them.
    std::optional<LineSettings> CurrentSettings() const override {
        return line_->CurrentSettings();
    }
    std::optional<ModemOutputs> CurrentOutputs() const override { return line_->CurrentOutputs(); }
    // The device's state at power-on, as the line already has it: later calls pass only
    // what differs.
    void Baseline(const LineSettings& settings, const ModemOutputs& outputs) override;

    // --- transmit: a byte at a time from the device (Put), many at a time to the host ---
    // What was gathered goes to the host as far as it takes it now.
    void Flush() override;
    // A file transfer starts (on) or ends on the line: the line hears of it once the bytes
    // gathered so far have gone to it, so that those go the old way and the rest the new.
    void TransferRunning(bool on);
    // The program let its output go (a UART's transmit FIFO cleared, a FOSSIL's buffer
    // purged): what was gathered goes, and what the host still holds and can take back.
    void DropOutput() override;
    // A device without room whose program waits for it with interrupts off: waits (a little)
    // for the host to take some of what was gathered.
    void WaitForRoom();

    // --- receive ---
    // What was read ahead goes into the device as far as it has room.
    void FeedDevice() override;
    // Input is held here that the device would take now.
    bool InputForDevice() const;

    // --- modem lines and settings, from the device; only changes reach the line ---
    void SetOutputs(const ModemOutputs& outputs) override;
    void SetSettings(const LineSettings& settings) override;
    // A break: held on the line until off, and for one character time at least, as the
    // transmitter holds it while a character shifts out.
    void SetBreak(bool on) override;
    const ModemInputs& Inputs() const override { return inputs_; }
    // What the line was last set to.
    const ModemOutputs& Outputs() const override { return outputs_; }
    const LineSettings& Settings() const override { return settings_; }
    // Whether the line's bytes arrive at its speed (Line::Paced).
    bool Paced() const override { return paced_; }

    // At a full safe point, with the clock's monotonic time: the host is asked for input and
    // for the modem lines when look is set (a line in memory costs nothing to ask and is asked
    // every time), gathered output goes out once it has waited kGatherNs, and what was read
    // ahead goes to the device.
    void Service(int64_t now_ns, bool look);
    // When something here comes due without a host event (gathered output's time, a test
    // line's latency); -1 for never.
    int64_t NextDeadlineNs() const;

    int PollFd() const override;
    short PollEvents() const override;
    void OnPollEvents(short revents) override;

    // Output is gathered until kFlushAt is there, or it has waited this long, or the program
    // waits.
    static constexpr int64_t kGatherNs = 2'000'000;
    // How much is read from the host at once for the device.
    static constexpr size_t kInMax = 4096;
    // A real UART holds a few bytes once they leave its driver; a host queues what it is
    // given (a socket's buffer takes megabytes), and what it holds is out of the program's
    // reach: a flush cannot take it back, an abort waits behind it, a progress count takes
    // it for sent. Where the host says how much it still holds, it is given more only while
    // that is under a bound: what the host sends in kQueueNs at the rate it has been sending,
    // within [kQueueMin, kQueueMax] in the host's own count; kQueueStart to begin with.
    static constexpr int64_t kQueueNs = 50'000'000;
    static constexpr int64_t kQueueMin = 2048;
    static constexpr int64_t kQueueStart = 4096;
    static constexpr int64_t kQueueMax = 49152;

    // Whether new frontends bound the host's queue (benchmarks compare with and without).
    static inline bool bound_host_queue = true;

  private:
    void ReadHost();
    // What the host has taken goes from the front of the gathering, to make room behind.
    void Compact();
    void PutFirstOrLast(uint8_t byte) override;
    // How many of n gathered bytes the host may be given now; 0 holds them back, with a time
    // to look again.
    size_t HostRoom(size_t n);
    void RefreshInputs();
    void WantInput();
    // Waits through the loop until done() or the clock reaches deadline_ns; the device is not
    // fed meanwhile, since it is in the middle of a register access.
    template <typename Done>
    void WaitUntil(int64_t deadline_ns, Done done);

    std::unique_ptr<Line> line_;
    EventLoop& loop_;
    LineDevice* device_ = nullptr;
    int64_t now_ns_ = 0;

    // Transfers started or ended while bytes before them were still gathered: where in out_
    // each takes effect, in order.
    struct TransferMark {
        size_t at;
        bool on;
    };
    std::vector<TransferMark> transfer_marks_;
    // The gathering up to `end` goes to the line as far as it takes it.
    void WriteUpTo(size_t end);
    // A line in memory costs nothing to ask (AsksTheHost false): it is written a byte at a
    // time and asked at every look.
    bool asks_host_ = true;
    int64_t out_since_ns_ = 0;
    // The host's queue toward the caller: its bound now, whether it holds the gathering back
    // (and when a wait looks again), and what the host was given since rate_since_ns_ (on the
    // host's clock) and whether it held anything back meanwhile.
    bool bounded_ = false;
    int64_t queue_bound_ = kQueueStart;
    bool held_ = false;
    int64_t look_again_ns_ = 0;
    int64_t look_again_step_ns_ = 200'000;  // how soon held output is looked at again
    int64_t held_at_ns_ = 0;
    int64_t last_queued_ = 0;  // what the last look found, and since when it stands
    int64_t queue_still_since_ns_ = 0;
    int64_t rate_since_ns_ = 0;
    int64_t given_ = 0;
    bool held_since_ = false;

    std::unique_ptr<uint8_t[]> in_, in_errors_;
    size_t in_pos_ = 0, in_len_ = 0;
    bool input_wanted_ = true;
    bool feeding_ = true;  // false while a device's register access waits here

    ModemInputs inputs_;
    ModemOutputs outputs_;
    LineSettings settings_;
    bool break_on_ = false;
    bool paced_ = true;
    int64_t break_since_ns_ = 0;
};

}  // namespace pc::host
