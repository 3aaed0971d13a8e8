// A board's load on this machine: many doors at once, each the real program headless on its
// own board directory with its own caller on its own socket pair, every caller pressing an
// arrow key (Down and Up in turn) every 100 ms. Every key's round trip, from its write to the
// last byte of the marker's redraw, and the doors' processor time over the window, from the
// kernel's accounting. The anchor: one door alone with the same caller, in the same run,
// first; the socket-pair echo of a 3-byte message is shown beside them for scale. A missed
// target ends with 0 all the same; a board whose doors did not reach their menus, or whose
// marker went to a wrong row, with 1.
//
//   bench_board_load [doors (100)] [seconds (3)]
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "bench_door.h"

using namespace benchdoor;

namespace {

constexpr auto kPeriod = std::chrono::milliseconds(100);

struct Door {
    std::string dir;
    pid_t pid = -1;
    CallerLine line;
    bool open = true;                    // the door has not closed its line
    std::deque<Clock::time_point> sent;  // keys still waiting for their redraw
    Clock::time_point next{};            // when this caller presses its next key
    int presses = 0;
    int wrong_rows = 0;  // redraws that put the marker where its key should not have
    double cpu0 = 0, cpu1 = 0;
};

void RaiseOpenFileLimit(rlim_t need) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= need) return;
    r.rlim_cur = std::min(need, r.rlim_max);
    setrlimit(RLIMIT_NOFILE, &r);
}

// Reads what the doors sent, waiting at most until `until`; each new redraw answers the
// oldest key its caller has pressed, whose round trip goes to `rtt_us`.
void Serve(std::vector<Door>& doors, Clock::time_point until, std::vector<double>& rtt_us) {
    std::vector<pollfd> p;
    std::vector<size_t> which;
    for (size_t i = 0; i < doors.size(); ++i)
        if (doors[i].open) {
            p.push_back({doors[i].line.fd, POLLIN, 0});
            which.push_back(i);
        }
    auto wait = std::max(until - Clock::now(), Clock::duration::zero());
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    if (ppoll(p.data(), p.size(), &ts, nullptr) <= 0) return;
    for (size_t k = 0; k < p.size(); ++k) {
        if (!p[k].revents) continue;
        Door& d = doors[which[k]];
        int before = d.line.watch.redraws();
        if (!d.line.Read()) {
            d.open = false;
            continue;
        }
        for (int r = before; r < d.line.watch.redraws() && !d.sent.empty(); ++r) {
            rtt_us.push_back(Us(d.line.last_read - d.sent.front()));
            d.sent.pop_front();
        }
        // The marker moves between rows 6 and 7; after an even number of answers it is on 6.
        int answered = d.presses - int(d.sent.size());
        if (d.presses > 0 && d.sent.empty() && d.line.watch.row() != (answered % 2 == 0 ? 6 : 7))
            ++d.wrong_rows;
    }
}

// What one run of the board gave.
struct Load {
    bool measured = false;  // every door reached its menu and its caller pressed keys
    double wall = 0;        // the window, in seconds
    long pressed = 0, unanswered = 0, wrong_rows = 0, closed = 0;
    int write_failures = 0;
    double p50 = 0, p99 = 0;  // of the keys' round trips, in microseconds
    double share = 0;         // the doors' processor time in all, in % of one core
};

Load RunBoard(int count, double seconds) {
    Load load;
    std::vector<Door> doors(static_cast<size_t>(count));
    for (Door& d : doors) {
        d.dir = MakeBoard("load", true);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            std::perror("socketpair");
            return load;
        }
        d.pid = SpawnHeadless(SPEEDGATE_BIN, d.dir, sv[1]);
        close(sv[1]);
        d.line.fd = sv[0];
    }
    auto end_all = [&] {
        std::vector<pid_t> pids;
        std::vector<int> fds;
        for (Door& d : doors) {
            pids.push_back(d.pid);
            fds.push_back(d.line.fd);
        }
        std::vector<int> status = EndDoors(pids, fds);
        int killed = 0;
        for (size_t i = 0; i < doors.size(); ++i) {
            close(doors[i].line.fd);
            std::filesystem::remove_all(doors[i].dir);
            if (status[i] == -1) ++killed;
        }
        if (killed > 0) std::printf("%d doors did not end on SIGTERM in time\n", killed);
    };

    // Every door at its menu, then waiting for a key.
    std::vector<double> none;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    auto all = [&](auto cond) {
        for (const Door& d : doors)
            if (!cond(d)) return false;
        return true;
    };
    while (!all([](const Door& d) { return d.line.watch.redraws() >= 1 || !d.open; }) &&
           Clock::now() < deadline)
        Serve(doors, Clock::now() + std::chrono::milliseconds(10), none);
    while (!all([](const Door& d) { return Idle(d.pid); }) && Clock::now() < deadline)
        Serve(doors, Clock::now() + std::chrono::milliseconds(10), none);
    if (!all([](const Door& d) { return d.line.watch.redraws() >= 1 && d.open; })) {
        int at_menu = 0;
        for (const Door& d : doors) at_menu += d.line.watch.redraws() >= 1 ? 1 : 0;
        std::fprintf(stderr, "only %d of %d doors reached the menu within 30 s\n", at_menu, count);
        end_all();
        return load;
    }

    // The window: the callers' first keys spread over one period, then one a period each.
    std::vector<double> rtt_us;
    auto t0 = Clock::now();
    auto t_end =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (size_t i = 0; i < doors.size(); ++i) {
        doors[i].cpu0 = CpuSeconds(doors[i].pid);
        doors[i].next = t0 + kPeriod * int(i) / count;
    }
    for (;;) {
        auto now = Clock::now();
        if (now >= t_end) break;
        auto next = t_end;
        for (Door& d : doors) {
            if (d.open && d.next <= now) {
                auto at = Clock::now();
                if (write(d.line.fd, d.presses % 2 == 0 ? "\x1b[B" : "\x1b[A", 3) == 3) {
                    d.sent.push_back(at);
                    ++d.presses;
                } else {
                    ++load.write_failures;
                }
                d.next += kPeriod;
            }
            if (d.open && d.next < next) next = d.next;
        }
        Serve(doors, next, rtt_us);
    }
    auto t1 = Clock::now();
    for (Door& d : doors) d.cpu1 = CpuSeconds(d.pid);
    load.wall = std::chrono::duration<double>(t1 - t0).count();

    // The keys still on their way get two seconds more; any left then had no answer.
    auto grace = Clock::now() + std::chrono::seconds(2);
    while (!all([](const Door& d) { return d.sent.empty() || !d.open; }) && Clock::now() < grace)
        Serve(doors, std::min(grace, Clock::now() + std::chrono::milliseconds(50)), rtt_us);

    double cpu = 0;
    for (const Door& d : doors) {
        load.pressed += d.presses;
        load.unanswered += long(d.sent.size());
        load.wrong_rows += d.wrong_rows;
        load.closed += d.open ? 0 : 1;
        cpu += d.cpu1 - d.cpu0;
    }
    end_all();

    std::vector<double> all_us = rtt_us;
    all_us.insert(all_us.end(), size_t(load.unanswered), std::numeric_limits<double>::infinity());
    load.p50 = all_us.empty() ? 0 : Median(all_us);
    load.p99 = all_us.empty() ? 0 : Percentile(all_us, 0.99);
    load.share = 100.0 * cpu / load.wall;
    load.measured = load.pressed > 0;
    return load;
}

void Show(const char* what, int count, const Load& l) {
    std::printf(
        "%s: %d door%s, a key every 100 ms at each for %.1f s: %ld keys, %ld unanswered%s\n", what,
        count, count == 1 ? "" : "s", l.wall, l.pressed, l.unanswered,
        l.unanswered > 0 ? " (counted as endless in the percentiles)" : "");
    if (l.wrong_rows > 0 || l.closed > 0 || l.write_failures > 0)
        std::printf(
            "  %ld marker redraws on a wrong row, %ld doors closed their line, %d keys "
            "not written\n",
            l.wrong_rows, l.closed, l.write_failures);
    std::printf("  key round trip: median %.0f us, 99th percentile %.0f us\n", l.p50, l.p99);
    std::printf("  processor time: %.2f %% of one core in all, %.3f %% a door\n", l.share,
                l.share / count);
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 100;
    double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    if (count < 1 || seconds <= 0) return 2;
    signal(SIGPIPE, SIG_IGN);
    RaiseOpenFileLimit(rlim_t(count) * 2 + 64);

    std::vector<double> echo_us = EchoRoundTripsUs(200);
    if (echo_us.empty()) {
        std::fprintf(stderr, "the echo did not answer\n");
        return 1;
    }
    Load alone = RunBoard(1, seconds);
    if (!alone.measured) return 1;
    Load board = RunBoard(count, seconds);
    if (!board.measured) return 1;

    double echo = Median(echo_us);
    Show("one door alone", 1, alone);
    Show("the board", count, board);
    std::printf("echo through a socket pair: median %.1f us\n", echo);
    std::printf("%s the board's 99th percentile: %.0f us (target < 10000 us)\n",
                Verdict(board.p99 < 10000), board.p99);
    std::printf("%s the board's processor time: %.1f %% of one core (target < 100 %%)\n",
                Verdict(board.share < 100), board.share);
    std::printf(
        "ratio (board / one door alone): 99th percentile %.2f, median %.2f, processor time "
        "a door %.2f; (board's 99th percentile / echo): %.0f\n",
        board.p99 / alone.p99, board.p50 / alone.p50, board.share / count / alone.share,
        board.p99 / echo);
    return alone.wrong_rows + board.wrong_rows > 0 ? 1 : 0;
}
