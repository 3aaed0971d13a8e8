#include "pc/host/line_frontend.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "pc/clock.h"

namespace pc::host {

namespace {

// The time one character takes on the line at these settings: start bit, data, parity, stop.
int64_t CharacterNs(const LineSettings& s) {
    uint32_t baud = s.baud != 0 ? s.baud : 115200;
    int bits = 1 + s.data_bits + (s.parity != 'N' ? 1 : 0) + s.stop_bits;
    return int64_t(bits) * 1'000'000'000 / baud;
}

// The host's own time, for its rate: the PC's clock may be a virtual one, while the host sends
// in real time.
int64_t HostNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A device waiting for room with interrupts off waits this long at a time, so that it goes on
// looking at what else it is told.
constexpr int64_t kRoomWaitNs = 10'000'000;
// Output held back by the host's queue is looked at again this soon; once the queue has stood
// still for kStillNs, every kLookAgainMaxNs (a caller who takes nothing costs a look every few
// milliseconds, not a busy wait).
constexpr int64_t kLookAgainNs = 200'000;
// A host that empties the largest queue between two looks (a peer on this machine that takes
// a hundred megabytes a second) is looked at sooner, down to this: the timer's own slack.
constexpr int64_t kLookAgainMinNs = 50'000;
constexpr int64_t kLookAgainMaxNs = 5'000'000;
constexpr int64_t kStillNs = 20'000'000;
// A queue that empties within this of holding output back is a fast host's.
constexpr int64_t kFastDrainNs = 1'000'000;
// The host's rate is what it took over this long.
constexpr int64_t kRateNs = 50'000'000;

}  // namespace

LineFrontend::LineFrontend(std::unique_ptr<Line> line, EventLoop& loop)
    : line_(std::move(line)),
      loop_(loop),
      in_(std::make_unique<uint8_t[]>(kInMax)),
      in_errors_(std::make_unique<uint8_t[]>(kInMax)) {
    asks_host_ = line_->AsksTheHost();
    if (!asks_host_) flush_at_ = 1;
    // A virtual clock does not wait for the host's real sending (its time would race ahead of
    // it): on one, the host queues as it will.
    bounded_ = bound_host_queue && asks_host_ && !loop_.clock().IsVirtual();
    if (bounded_) room_max_ = kFlushAt;
    paced_ = line_->Paced();
    now_ns_ = loop_.clock().MonotonicNs();
    inputs_ = line_->Inputs();
    loop_.Add(this);
}

LineFrontend::~LineFrontend() {
    loop_.Remove(this);
}

void LineFrontend::Attach(LineDevice* device) {
    device_ = device;
    if (device_) device_->InputsChanged(inputs_);
}

void LineFrontend::Answer(std::unique_ptr<Line> line) {
    line_ = std::move(line);
    asks_host_ = line_->AsksTheHost();
    flush_at_ = asks_host_ ? kFlushAt : 1;
    paced_ = line_->Paced();
    line_->SetInputWanted(input_wanted_);
    RefreshInputs();
}

void LineFrontend::Baseline(const LineSettings& settings, const ModemOutputs& outputs) {
    settings_ = settings;
    outputs_ = outputs;
}

void LineFrontend::WriteUpTo(size_t end) {
    size_t pending = end - out_pos_;
    if (pending == 0) return;
    size_t n = bounded_ ? HostRoom(pending) : pending;
    // Held back, the line is still offered nothing, so that it stops waiting for room the host
    // has: the look again is timed here instead.
    out_pos_ += std::min(line_->Write(out_.get() + out_pos_, n), n);
}

void LineFrontend::Flush() {
    if (out_pos_ == out_len_) held_ = false;
    // A transfer's start or end takes effect where it came among the bytes.
    while (!transfer_marks_.empty()) {
        WriteUpTo(transfer_marks_.front().at);
        if (out_pos_ != transfer_marks_.front().at) break;
        line_->TransferRunning(transfer_marks_.front().on);
        transfer_marks_.erase(transfer_marks_.begin());
    }
    if (transfer_marks_.empty()) WriteUpTo(out_len_);
    if (out_pos_ == out_len_) out_pos_ = out_len_ = 0;
    // The line may hold bytes of its own (escapes, answers) that it could not pass on.
    bool line_empty = line_->Flush();
    line_blocked_ = out_len_ != 0 || !line_empty;
}

// The bound follows the host's rate. Held back by the bound, the line is given bytes as fast as
// the host sends them: what it was given over a while (kRateNs) in which it was held back is
// the host's rate, and the bound what goes at that rate in kQueueNs. A queue found empty soon
// after bytes were held back means the host sends faster than that: the bound doubles. (The host's
// own count of its queue cannot give the rate itself: a socket counts its bookkeeping with
// the bytes, hundreds of bytes for a small write.)
size_t LineFrontend::HostRoom(size_t n) {
    int64_t queued = line_->QueuedInHost();
    if (queued < 0) {
        held_ = false;
        return n;
    }
    int64_t now = HostNs();
    if (queued != last_queued_) queue_still_since_ns_ = now;
    last_queued_ = queued;
    // Looked at again while held: a queue found empty soon after was too small for the host,
    // or, at the largest, looked at too late; one that has not moved at all, too soon.
    if (held_ && queued == 0 && now - held_at_ns_ <= kFastDrainNs) {
        if (queue_bound_ < kQueueMax)
            queue_bound_ = std::min(queue_bound_ * 2, kQueueMax);
        else
            look_again_step_ns_ = std::max(look_again_step_ns_ / 2, kLookAgainMinNs);
    } else if (held_ && queued >= queue_bound_) {
        look_again_step_ns_ = std::min(look_again_step_ns_ * 2, kLookAgainNs);
    }
    if (now - rate_since_ns_ >= kRateNs) {
        if (held_since_) {
            double rate = double(given_) / double(now - rate_since_ns_);
            queue_bound_ = std::clamp(int64_t(rate * double(kQueueNs)), kQueueMin, kQueueMax);
        }
        rate_since_ns_ = now;
        given_ = 0;
        held_since_ = false;
    }
    bool was_held = held_;
    held_ = queued >= queue_bound_;
    if (held_ && !was_held) held_at_ns_ = now;
    held_since_ = held_since_ || held_;
    if (!held_) {
        size_t k = std::min(n, size_t(queue_bound_ - queued));
        given_ += int64_t(k);
        return k;
    }
    // A queue that has stood still for a while (a caller who takes nothing) is looked at
    // less often.
    bool still = now - queue_still_since_ns_ >= kStillNs;
    look_again_ns_ = loop_.clock().MonotonicNs() + (still ? kLookAgainMaxNs : look_again_step_ns_);
    return 0;
}

void LineFrontend::DropOutput() {
    out_pos_ = out_len_ = 0;
    // A transfer's start or end among the dropped bytes still reaches the line.
    for (const TransferMark& m : transfer_marks_) line_->TransferRunning(m.on);
    transfer_marks_.clear();
    line_->DropQueued();
    held_ = false;
    line_blocked_ = !line_->Flush();
}

void LineFrontend::PutFirstOrLast(uint8_t byte) {
    if (out_len_ == 0) out_since_ns_ = now_ns_;
    if (out_len_ == kOutMax) Compact();
    out_[out_len_++] = byte;
    if (out_len_ - out_pos_ >= flush_at_ && !line_blocked_) Flush();
}

void LineFrontend::TransferRunning(bool on) {
    if (out_len_ == out_pos_ && transfer_marks_.empty()) return line_->TransferRunning(on);
    transfer_marks_.push_back({out_len_, on});
    Flush();
}

void LineFrontend::Compact() {
    for (TransferMark& m : transfer_marks_) m.at -= out_pos_;
    std::memmove(out_.get(), out_.get() + out_pos_, out_len_ - out_pos_);
    out_len_ -= out_pos_;
    out_pos_ = 0;
}

void LineFrontend::WaitForRoom() {
    Flush();
    // The loop calls back here when the line can take more, and the flush there ends it.
    WaitUntil(loop_.clock().MonotonicNs() + kRoomWaitNs,
              [this] { return HasRoom() || g_ending_signal != 0; });
    // A program told to end while its caller takes nothing would wait here for ever with
    // interrupts off, never reaching the safe point that ends it: what the caller did not
    // take is let go.
    if (!HasRoom() && g_ending_signal != 0) {
        out_pos_ = out_len_ = 0;
        line_blocked_ = false;
        for (const TransferMark& m : transfer_marks_) line_->TransferRunning(m.on);
        transfer_marks_.clear();
    }
}

template <typename Done>
void LineFrontend::WaitUntil(int64_t deadline_ns, Done done) {
    bool was = feeding_;
    feeding_ = false;
    Clock& clock = loop_.clock();
    while (!done() && clock.MonotonicNs() < deadline_ns) {
        loop_.Poll(held_ ? std::min(deadline_ns, look_again_ns_) : deadline_ns);
        if (held_ && clock.MonotonicNs() >= look_again_ns_) Flush();
        // A line in memory has no descriptor to wake the loop: it is asked each time round.
        if (!asks_host_ && out_len_ != out_pos_) Flush();
    }
    feeding_ = was;
}

void LineFrontend::FeedDevice() {
    if (!device_ || !feeding_ || in_pos_ == in_len_ || !outputs_.rts) return;
    size_t room = device_->RoomForInput();
    size_t n = std::min(room, in_len_ - in_pos_);
    if (n == 0) return;
    size_t at = in_pos_;
    in_pos_ += n;
    if (in_pos_ == in_len_) in_pos_ = in_len_ = 0;
    device_->Input(in_.get() + at, in_errors_.get() + at, n);
    if (in_len_ == 0) WantInput();
}

bool LineFrontend::InputForDevice() const {
    return device_ && in_pos_ < in_len_ && outputs_.rts && device_->RoomForInput() > 0;
}

void LineFrontend::ReadHost() {
    // RTS low holds the caller back: the host keeps what it has.
    if (!outputs_.rts || in_len_ != 0) return;
    size_t got = line_->ReadWithErrors(in_.get(), in_errors_.get(), kInMax);
    in_pos_ = 0;
    in_len_ = std::min(got, kInMax);
    WantInput();
    FeedDevice();
}

void LineFrontend::WantInput() {
    bool want = in_len_ == 0 && outputs_.rts;
    if (want == input_wanted_) return;
    input_wanted_ = want;
    line_->SetInputWanted(want);
}

void LineFrontend::RefreshInputs() {
    ModemInputs now = line_->Inputs();
    if (now == inputs_) return;
    inputs_ = now;
    if (device_) device_->InputsChanged(inputs_);
}

void LineFrontend::SetOutputs(const ModemOutputs& outputs) {
    if (outputs == outputs_) return;
    // What the UART sent before DTR fell is on the wire already: it goes before the hang-up,
    // as far as the host takes it now.
    if (outputs_.dtr && !outputs.dtr) Flush();
    outputs_ = outputs;
    line_->SetOutputs(outputs.dtr, outputs.rts);
    WantInput();
    // A hang-up shows at once.
    RefreshInputs();
    if (outputs_.rts) FeedDevice();
}

void LineFrontend::SetSettings(const LineSettings& settings) {
    if (settings == settings_) return;
    settings_ = settings;
    line_->SetSettings(settings);
}

void LineFrontend::SetBreak(bool on) {
    if (on == break_on_) return;
    Clock& clock = loop_.clock();
    if (on) {
        Flush();
        break_on_ = true;
        break_since_ns_ = clock.MonotonicNs();
        line_->SetBreak(true);
        return;
    }
    WaitUntil(break_since_ns_ + CharacterNs(settings_), [] { return false; });
    break_on_ = false;
    line_->SetBreak(false);
}

void LineFrontend::Service(int64_t now_ns, bool look) {
    now_ns_ = now_ns;
    // A line that has bytes of its own without a host event (a test line's latency come due,
    // keys a line kept) is read now.
    if (!asks_host_ || (in_len_ == 0 && line_->NsToNextEvent() == 0)) ReadHost();
    if (look || !asks_host_) RefreshInputs();
    FeedDevice();
    // A host that took less than offered is asked again when it says it has room; a line in
    // memory, which cannot say, at every look.
    bool due = line_blocked_ ? !asks_host_ : flush_at_ == 1 || now_ns - out_since_ns_ >= kGatherNs;
    // Held back by the host's queue: looked at again at its time, whether the program waits or
    // is busy meanwhile (a look at every safe point would cost the busy program its speed).
    if (held_) due = now_ns >= look_again_ns_;
    if (out_len_ != 0 && due) Flush();
}

int64_t LineFrontend::NextDeadlineNs() const {
    int64_t at = -1;
    // Output the host has no room for waits for the host to say so (POLLOUT); a line in
    // memory is tried again after a while.
    if (held_)
        at = look_again_ns_;
    else if (line_blocked_)
        at = asks_host_ ? -1 : now_ns_ + kRoomWaitNs;
    else if (out_len_ != 0)
        at = out_since_ns_ + kGatherNs;
    // The line's own time (a test line's latency) counts while the frontend would read.
    if (in_len_ == 0 && outputs_.rts) {
        int64_t ns = line_->NsToNextEvent();
        if (ns >= 0 && (at < 0 || now_ns_ + ns < at)) at = now_ns_ + ns;
    }
    return at;
}

int LineFrontend::PollFd() const {
    return line_->PollFd();
}

short LineFrontend::PollEvents() const {
    // Gathered bytes that the host could not take wait for room.
    // Output held back by the host's queue waits for its time instead.
    return short(line_->PollEvents() | (line_blocked_ && !held_ ? POLLOUT : 0));
}

void LineFrontend::OnPollEvents(short revents) {
    // The line hears first: a hangup may show here before any read meets it.
    line_->HostEvents(revents);
    if (revents & ~POLLOUT) {
        ReadHost();
        RefreshInputs();
    }
    // POLLOUT is asked for only while the host is behind, and then this flush answers it.
    if (line_blocked_) Flush();
}

}  // namespace pc::host
