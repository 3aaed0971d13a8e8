// A message to the caller and the door's next step, in this process: 1 KB of text sent with
// SendText, then the wait for a key (GiveTimeSlice in a loop, as WaitKey gives the processor
// away), timed from before the first SendText to the moment a reader thread at the far end
// of the caller's socket pair has the last byte. The anchor: the same 1024 bytes written to
// the same kind of socket pair with one write, timed to the same reader's last byte. The
// door's messages stop after 3 s, so that a slow door keeps the run short; its figures are
// then taken over the messages sent by then. A missed target ends with 0 all the same.
//
//   bench_message_latency [messages (200)]
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_door.h"
#include "in_process_door.h"
#include "io/output.h"

using namespace benchdoor;

namespace {

constexpr size_t kMessageBytes = 1024;

// The far end of a line: takes everything and notes when each whole message has arrived.
class FarEnd {
  public:
    FarEnd(int fd, int messages) : arrival_(size_t(messages)), thread_([this, fd] { Run(fd); }) {}
    ~FarEnd() { thread_.join(); }  // after the near end is shut down
    int done() const { return done_.load(std::memory_order_acquire); }
    Clock::time_point arrival(int k) const { return arrival_[size_t(k)]; }

  private:
    void Run(int fd) {
        char buf[65536];
        size_t total = 0;
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            auto now = Clock::now();
            total += size_t(n);
            int d = done_.load(std::memory_order_relaxed);
            while (size_t(d) < arrival_.size() && total >= (size_t(d) + 1) * kMessageBytes) {
                arrival_[size_t(d)] = now;
                done_.store(++d, std::memory_order_release);
            }
        }
    }
    std::vector<Clock::time_point> arrival_;
    std::atomic<int> done_{0};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 200;
    constexpr int kWarm = 10;  // first the processor and the caches get up to speed
    int messages = kWarm + count;

    // Eight lines of 126 characters and CR LF: plain text, nothing for the expansions.
    std::vector<std::string> chunks;
    for (int i = 0; i < 8; ++i) {
        std::string line = "Line " + std::to_string(i + 1) + " of the caller's message: ";
        while (line.size() < 126) line += "the quick brown fox jumps over the lazy dog ";
        line.resize(126);
        chunks.push_back(line + "\r\n");
    }
    std::string message;
    for (const auto& c : chunks) message += c;

    // The anchor first, before the door's machine exists.
    std::vector<double> raw_us;
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
        FarEnd far(sv[0], messages);
        for (int k = 0; k < messages; ++k) {
            auto t0 = Clock::now();
            if (write(sv[1], message.data(), message.size()) != ssize_t(message.size())) return 1;
            while (far.done() <= k) {
            }
            if (k >= kWarm) raw_us.push_back(Us(far.arrival(k) - t0));
        }
        shutdown(sv[1], SHUT_RDWR);
    }

    InProcessDoor door;
    if (!door.ok()) return 1;
    std::vector<double> door_us;
    bool answered = true;
    {
        FarEnd far(door.caller_fd(), messages);
        auto window_end = Clock::now() + std::chrono::seconds(3);
        for (int k = 0; k < messages && answered && Clock::now() < window_end; ++k) {
            auto t0 = Clock::now();
            for (const auto& c : chunks) SendText(c);
            auto deadline = t0 + std::chrono::seconds(2);
            while (far.done() <= k) {
                if (Clock::now() > deadline) {
                    std::fprintf(stderr, "message %d did not arrive whole within 2 s\n", k + 1);
                    answered = false;
                    break;
                }
                GiveTimeSlice();
            }
            if (answered && k >= kWarm) door_us.push_back(Us(far.arrival(k) - t0));
        }
        shutdown(door.caller_fd(), SHUT_RDWR);
    }
    if (door_us.empty()) {
        std::fprintf(stderr, "no message was measured\n");
        return 1;
    }

    double d = Median(door_us), raw = Median(raw_us);
    std::printf("the same 1024 bytes in one write to a socket pair: median %.1f us over %d\n", raw,
                count);
    std::printf(
        "1 KB message to the caller, then the wait for a key: median %.0f us over %zu%s, "
        "99th percentile %.0f us\n",
        d, door_us.size(), int(door_us.size()) < count ? " (all that 3 s allowed)" : "",
        Percentile(door_us, 0.99));
    std::printf("%s door's median %.0f us (target < 1000 us); ratio (door / one write): %.1f\n",
                Verdict(d < 1000), d, d / raw);
    return 0;
}
