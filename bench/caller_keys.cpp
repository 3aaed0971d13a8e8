// A caller's keys at the logon menu: the real program headless, COM1 wired to one end of a
// socket pair, this benchmark as the caller at the other end. First the round trip of one
// arrow key, from its write to the last byte of the marker's redraw; then a burst of Down
// keys written as fast as the socket takes them, and the time until the door has answered
// every one. The anchor: a thread that echoes 3-byte messages over the same kind of socket
// pair, in the same run. The single keys stop after 3 s and the burst is cut off after 3 s,
// so that a door that is slow to answer keeps the run short; its figures are then taken over
// the keys it answered. A missed target ends with 0 all the same, a run that could not
// measure with 1.
//
//   bench_caller_keys [keys (200)] [burst (20000)]
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_door.h"

using namespace benchdoor;

namespace {

constexpr const char kDown[] = "\x1b[B";
constexpr const char kUp[] = "\x1b[A";
constexpr auto kWindow = std::chrono::seconds(3);

// Rows 4..8 wrap; the marker starts on row 6.
int RowAfterDowns(long downs, int from) {
    return int((from - 4 + downs) % 5) + 4;
}

// What the door last wrote to its standard error, for a run that fails.
void ShowDoorLog(const std::string& dir) {
    std::string log = Slurp(dir + "/stderr.txt");
    if (log.size() > 2000) log = log.substr(log.size() - 2000);
    if (!log.empty()) std::fprintf(stderr, "the door's standard error ends:\n%s\n", log.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int keys = argc > 1 ? std::atoi(argv[1]) : 200;
    long burst = argc > 2 ? std::atol(argv[2]) : 20000;
    signal(SIGPIPE, SIG_IGN);

    std::vector<double> echo_us = EchoRoundTripsUs(keys);
    if (echo_us.empty()) {
        std::fprintf(stderr, "the echo did not answer\n");
        return 1;
    }

    std::string dir = MakeBoard("keys", true);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
    pid_t door = SpawnHeadless(SPEEDGATE_BIN, dir, sv[1]);
    close(sv[1]);
    CallerLine caller{sv[0]};
    bool ok = true;
    bool wrong = false;  // the marker went where its keys should not have put it
    if (!caller.AwaitRedraws(1, Clock::now() + std::chrono::seconds(10)) ||
        caller.watch.row() != 6) {
        std::fprintf(stderr, "the menu's marker did not come within 10 s\n");
        ShowDoorLog(dir);
        EndDoors({door}, {sv[0]});
        return 1;
    }

    // One key at a time, Down and Up in turn: the marker goes to row 7 and back to 6. A door
    // that takes long over each key has its median taken over the keys of the first 3 s.
    std::vector<double> key_us;
    auto keys_end = Clock::now() + kWindow;
    for (int i = 0; i < keys && ok && Clock::now() < keys_end; ++i) {
        int want_row = i % 2 == 0 ? 7 : 6;
        int before = caller.watch.redraws();
        auto t0 = Clock::now();
        if (write(sv[0], i % 2 == 0 ? kDown : kUp, 3) != 3) {
            std::fprintf(stderr, "key %d could not be written: the line is closed\n", i + 1);
            ok = false;
        } else if (!caller.AwaitRedraws(before + 1, t0 + kWindow)) {
            std::fprintf(stderr, "key %d got no answer within 3 s\n", i + 1);
            ok = false;
        } else if (caller.watch.row() != want_row) {
            std::fprintf(stderr, "key %d put the marker on row %d, not %d\n", i + 1,
                         caller.watch.row(), want_row);
            ok = false;
            wrong = true;
        } else {
            key_us.push_back(Us(caller.last_read - t0));
        }
    }

    // The burst: a writer thread gives the socket every key as soon as it takes them; this
    // thread counts the redraws as they arrive.
    double keys_per_s = 0;
    long answered = 0;
    bool burst_ok = ok;
    if (ok) {
        std::string all;
        all.reserve(size_t(burst) * 3);
        for (long i = 0; i < burst; ++i) all += kDown;
        int from_row = caller.watch.row();
        int before = caller.watch.redraws();
        std::atomic<bool> stop{false};
        auto t0 = Clock::now();
        std::thread writer([&] {
            size_t off = 0;
            while (off < all.size() && !stop) {
                pollfd p{sv[0], POLLOUT, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                ssize_t n = send(sv[0], all.data() + off, all.size() - off, MSG_DONTWAIT);
                if (n > 0) off += size_t(n);
            }
        });
        auto deadline = t0 + kWindow;
        burst_ok = caller.AwaitRedraws(before + int(burst), deadline);
        stop = true;
        writer.join();
        answered = caller.watch.redraws() - before;
        double seconds =
            std::chrono::duration<double>((burst_ok ? caller.last_read : Clock::now()) - t0)
                .count();
        keys_per_s = double(answered) / seconds;
        if (!burst_ok) {
            std::printf("the burst: %ld of %ld keys answered within 3 s\n", answered, burst);
        } else if (caller.watch.row() != RowAfterDowns(burst, from_row)) {
            std::fprintf(stderr, "after the burst the marker is on row %d, not %d\n",
                         caller.watch.row(), RowAfterDowns(burst, from_row));
            burst_ok = false;
            wrong = true;
        }
        if (burst_ok) std::printf("burst of %ld Down keys answered in %.3f s\n", burst, seconds);
    }

    int status = EndDoors({door}, {sv[0]})[0];
    close(sv[0]);
    if (!ok || status == -1) ShowDoorLog(dir);
    std::filesystem::remove_all(dir);
    std::printf("the door %s at the end\n", Ending(status).c_str());

    double echo = Median(echo_us);
    std::printf("echo through a socket pair: median %.1f us over %zu round trips\n", echo,
                echo_us.size());
    if (!key_us.empty()) {
        double door_key = Median(key_us);
        std::printf("key to the marker redrawn: median %.0f us over %zu keys%s\n", door_key,
                    key_us.size(), int(key_us.size()) < keys ? " (all that 3 s allowed)" : "");
        std::printf("%s ratio (door key / echo): %.1f (target <= 20)\n",
                    Verdict(door_key <= 20 * echo), door_key / echo);
    } else {
        std::printf("key to the marker redrawn: no key was answered\n");
    }
    if (answered > 0) {
        std::printf("keys at the menu: %.0f keys/s (%.0f bytes/s)%s\n", keys_per_s, keys_per_s * 3,
                    burst_ok ? "" : ", over the keys answered");
        std::printf("%s ratio (keys per second / 11520, a 115200 bps line): %.2f (target >= 10)\n",
                    Verdict(burst_ok && keys_per_s >= 10 * 11520.0), keys_per_s / 11520.0);
    } else if (ok) {
        std::printf("keys at the menu: none of the burst was answered\n");
    }
    // Only a door that could not be measured, or moved the marker wrongly, fails the run.
    return key_us.empty() || wrong ? 1 : 0;
}
