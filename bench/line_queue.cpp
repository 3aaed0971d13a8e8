// What the host holds for the caller while the door sends a file: the door's ZMODEM sender
// through the UART driver, its model and the host line on a socket pair, to Debian's rz behind
// a relay that passes the door's bytes on at the caller's rate (10 KB/s, 100 KB/s, 1 MB/s, or as
// fast as rz takes them) and rz's answers back at once. For each rate, in the same run, the
// line as it is (its queue in the host bounded) and the line with the bound off, as the host
// queued before:
//  - the sysop's ESC two seconds into the data (a third into the file as fast as rz takes
//    it): the time until the abort sequence reaches
//    the receiver (target: under 0.5 s at every rate, bound on);
//  - the transfer window's bytes transferred against the file position the receiver has, the
//    most it ran ahead (target: within 64 KB, bound on);
//  - as fast as rz takes it, the whole file: the send rate bound on as a share of bound off
//    (target: at least 0.9).
// A missed target prints FAIL and ends with 0 all the same.
//
//   bench_line_queue [megabytes for the fast send (20)] [uart|fossil] [one rate in bytes a
//   second (0: as fast as rz takes it), or fast: only the fast send]
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_door.h"
#include "comm/fossil_driver.h"
#include "comm/port_ops.h"
#include "comm/uart_driver.h"
#include "door/units.h"
#include "io/output.h"
#include "pc/host/console.h"
#include "pc/host/line_frontend.h"
#include "pc/machine.h"
#include "transfer/zmodem.h"

using benchdoor::Verdict;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The caller's side: takes the door's bytes off the socket at `rate` bytes a second (0: as fast
// as rz takes them) and gives them to rz; rz's bytes go back at once. On the way it follows the
// data subpackets to know the file position the receiver has (the file has no byte that the
// sender escapes, so a data byte is a byte on the line), and notes when the abort sequence
// came.
class Relay {
  public:
    Relay(int door_fd, int rz_fd, double rate) : door_(door_fd), rz_(rz_fd), rate_(rate) {
        fcntl(door_, F_SETFL, O_NONBLOCK);
        fcntl(rz_, F_SETFL, O_NONBLOCK);
        thread_ = std::thread([this] { Run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
    }
    int64_t Position() const { return position_; }
    Clock::time_point AbortAt() const { return Clock::time_point(Clock::duration(abort_at_)); }
    bool AbortSeen() const { return abort_at_ != 0; }

  private:
    void Follow(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            uint8_t c = p[i];
            cans_ = c == 0x18 ? cans_ + 1 : 0;
            if (cans_ == 8 && abort_at_ == 0) abort_at_ = Clock::now().time_since_epoch().count();
            switch (state_) {
                case kHunt:  // "*" ZDLE "C": a binary header with CRC-32
                    hunt_ = c == '*'                    ? 1
                            : (hunt_ == 1 && c == 0x18) ? 2
                            : (hunt_ == 2 && c == 'C')  ? 3
                                                        : 0;
                    if (hunt_ == 3) {
                        state_ = kHeader;
                        got_ = 0;
                        zdle_ = false;
                        hunt_ = 0;
                    }
                    break;
                case kHeader:
                case kCrc:
                    if (!zdle_ && c == 0x18) {
                        zdle_ = true;
                        break;
                    }
                    if (zdle_) c = uint8_t(c ^ 0x40);
                    zdle_ = false;
                    if (state_ == kHeader) {
                        header_[got_++] = c;
                        if (got_ == 9) {
                            bool data = header_[0] == 10;  // ZDATA
                            if (data)
                                pos_ = int64_t(uint32_t(header_[1]) | uint32_t(header_[2]) << 8 |
                                               uint32_t(header_[3]) << 16 |
                                               uint32_t(header_[4]) << 24);
                            state_ = data ? kData : kHunt;
                        }
                    } else if (++got_ == 4) {
                        state_ = more_ ? kData : kHunt;
                    }
                    break;
                case kData:
                    if (zdle_) {
                        zdle_ = false;
                        more_ = c == 'i' || c == 'j';  // ZCRCG, ZCRCQ: more data follows
                        state_ = kCrc;
                        got_ = 0;
                    } else if (c == 0x18) {
                        zdle_ = true;
                    } else {
                        ++pos_;
                    }
                    break;
            }
        }
    }
    void Run() {
        std::vector<uint8_t> buf(1 << 16);
        std::string to_rz, to_door;
        auto start = Clock::now();
        double taken = 0;
        while (!stop_) {
            size_t room = buf.size();
            if (rate_ > 0) {
                double allowed = Since(start) * rate_ - taken;
                room = size_t(std::clamp(allowed, 0.0, double(buf.size())));
            }
            if (room > 0 && to_rz.size() < (1 << 16)) {
                ssize_t n = read(door_, buf.data(), room);
                if (n > 0) {
                    taken += double(n);
                    Follow(buf.data(), size_t(n));
                    position_ = pos_;
                    to_rz.append(reinterpret_cast<char*>(buf.data()), size_t(n));
                }
            }
            if (!to_rz.empty()) {
                ssize_t w = write(rz_, to_rz.data(), to_rz.size());
                if (w > 0) to_rz.erase(0, size_t(w));
            }
            ssize_t n = read(rz_, buf.data(), buf.size());
            if (n > 0) to_door.append(reinterpret_cast<char*>(buf.data()), size_t(n));
            if (!to_door.empty()) {
                ssize_t w = write(door_, to_door.data(), to_door.size());
                if (w > 0) to_door.erase(0, size_t(w));
            }
            // A paced caller looks again a millisecond later; a fast one when there is more.
            pollfd p[2] = {{door_, short(rate_ > 0 ? 0 : POLLIN), 0}, {rz_, POLLIN, 0}};
            poll(p, 2, rate_ > 0 ? 1 : 5);
        }
    }

    enum { kHunt, kHeader, kData, kCrc } state_ = kHunt;
    int door_, rz_;
    double rate_;
    int hunt_ = 0, got_ = 0, cans_ = 0;
    int64_t pos_ = 0;
    bool zdle_ = false, more_ = false;
    uint8_t header_[9] = {};
    std::atomic<int64_t> position_{0};
    std::atomic<int64_t> abort_at_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Result {
    double esc_latency = -1;  // seconds, or -1 when the abort sequence never came
    int64_t most_ahead = 0;   // bytes the window ran ahead of the receiver
    double seconds = 0;       // the whole send, when it was not stopped
    bool whole = false;
};

struct Session {
    Relay* relay = nullptr;
    Clock::time_point esc_at{};
    int64_t esc_after = -1;  // bytes into the file, or -1
    double esc_secs = -1;    // seconds into the data, or -1
    Clock::time_point data_begin{};
    int64_t sent = 0;  // the window's bytes transferred at the last look
    bool esc = false;
    int64_t most_ahead = 0;
    Clock::time_point last_sample{};
};
Session* session = nullptr;

bool EscNow() {
    if (!session || (session->esc_after < 0 && session->esc_secs < 0)) return false;
    bool due = session->esc_after >= 0 ? session->sent >= session->esc_after
                                       : session->data_begin != Clock::time_point{} &&
                                             Since(session->data_begin) >= session->esc_secs;
    if (!session->esc && due) {
        session->esc = true;
        session->esc_at = Clock::now();
    }
    return session->esc;
}

void Watch(ProtocolHandle h) {
    Session& s = *session;
    s.sent = TransferBytesSent(h);
    if (s.data_begin == Clock::time_point{} && s.sent > 0) s.data_begin = Clock::now();
    if (s.esc || Clock::now() - s.last_sample < std::chrono::milliseconds(20)) return;
    s.last_sample = Clock::now();
    int64_t ahead = int64_t(TransferBytesSent(h)) - s.relay->Position();
    s.most_ahead = std::max(s.most_ahead, ahead);
}

pc::MachineConfig Headless() {
    pc::MachineConfig c;
    c.console = "none";
    c.console_impl = pc::host::MakeHeadlessConsole();
    c.program_path = "/usr/local/bin/speedgate";
    return c;
}

pid_t SpawnRz(const std::string& dir, int fd) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_WRONLY);
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(null, 2);
        for (int i = 3; i < 1024; ++i) close(i);
        execlp("rz", "rz", "-y", "-q", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// A session for the file; the ESC comes esc_after bytes into the file or esc_secs seconds into
// the data (neither: no ESC).
Result Send(const std::string& file, const std::string& recv, double rate, int64_t esc_after,
            double esc_secs, bool bound, bool fossil) {
    pc::host::LineFrontend::bound_host_queue = bound;
    int door_pair[2], rz_pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, door_pair);
    socketpair(AF_UNIX, SOCK_STREAM, 0, rz_pair);
    pc::MachineConfig c = Headless();
    c.com[1] = "fd:" + std::to_string(door_pair[1]);
    c.fossil = fossil;
    auto machine = std::make_unique<pc::Machine>(std::move(c));
    StartUnits();
    if (fossil) BindFossilDriver();
    // The FIFO on, as the door's start leaves it.
    if (!FifoEnabled(PortTable[0].Base)) SetFifo(PortTable[0].Base, true, 8);
    PortHandle port = nullptr;
    PortOpen(port, 0, 5000, 5000);
    if (fossil) PortSetOptions(port, FossilPortOptions);
    PortSetDTR(port, true);
    PortSetRTS(port, true);
    fs::remove(recv + "/" + fs::path(file).filename().string());
    pid_t rz = SpawnRz(recv, rz_pair[1]);
    Result r;
    {
        Relay relay(door_pair[0], rz_pair[0], rate);
        Session s;
        s.relay = &relay;
        s.esc_after = esc_after;
        s.esc_secs = esc_secs;
        session = &s;
        PortSetAbortCheck(port, EscNow);
        ZmodemHandle z = nullptr;
        ZmodemCreate(z, port, 0);
        (*AsProtocol(z))->IdleHook = Watch;
        SetFileMask(AsProtocol(z), file);
        auto t0 = Clock::now();
        ZmodemSendFiles(z);
        r.seconds = Since(t0);
        bool ok = PortStatus == 0;
        ZmodemDestroy(z);
        // The abort sequence's way to the receiver, ten seconds at the most.
        auto ended = Clock::now();
        bool esc = esc_after >= 0 || esc_secs >= 0;
        while (esc && !relay.AbortSeen() && Since(ended) < 10) GiveTimeSlice();
        if (esc && relay.AbortSeen())
            r.esc_latency = std::chrono::duration<double>(relay.AbortAt() - s.esc_at).count();
        r.most_ahead = s.most_ahead;
        for (int i = 0; i < 200 && waitpid(rz, nullptr, WNOHANG) == 0; ++i) GiveTimeSlice();
        kill(rz, SIGKILL);
        waitpid(rz, nullptr, 0);
        r.whole = ok && benchdoor::Slurp(file) ==
                            benchdoor::Slurp(recv + "/" + fs::path(file).filename().string());
        session = nullptr;
        PortClose(port);
    }
    machine.reset();
    for (int fd : {door_pair[0], door_pair[1], rz_pair[0], rz_pair[1]}) close(fd);
    pc::host::LineFrontend::bound_host_queue = true;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int mb = argc > 1 ? std::atoi(argv[1]) : 20;
    bool fossil = argc > 2 && std::string(argv[2]) == "fossil";
    char tmpl[] = "/tmp/bench-line-queue-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string recv = dir + "/recv";
    fs::create_directories(recv);
    // Random bytes without the ones the sender escapes (and no CR after "@"), so that the
    // relay counts the file's bytes as they go by.
    std::mt19937 gen(7);
    auto make = [&](const std::string& name, size_t n) {
        std::string path = dir + "/" + name;
        std::string bytes(n, '\0');
        uint8_t last = 0;
        for (auto& ch : bytes) {
            uint8_t b;
            do b = uint8_t(gen());
            while ((b & 0x60) == 0 || ((b & 0x7F) == 0x0D && (last & 0x7F) == 0x40));
            ch = char(b);
            last = b;
        }
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(n));
        return path;
    };
    std::printf("through the %s\n", fossil ? "FOSSIL" : "UART");
    const double kEscAfter = 2.0;
    std::vector<double> rates = {10e3, 100e3, 1e6, 0.0};
    bool fast_only = argc > 3 && std::string(argv[3]) == "fast";
    if (argc > 3)
        rates = fast_only ? std::vector<double>{} : std::vector<double>{std::atof(argv[3])};
    for (double rate : rates) {
        // Enough for the ESC to come in the middle of the data.
        size_t bytes = rate > 0 ? size_t(rate * (kEscAfter + 4)) : size_t(mb) << 20;
        std::string file = make("esc.bin", bytes);
        // The ESC two seconds into the data at a paced rate, at a third of the file otherwise.
        int64_t esc_at = rate > 0 ? -1 : int64_t(bytes / 3);
        double esc_secs = rate > 0 ? kEscAfter : -1;
        Result on = Send(file, recv, rate, esc_at, esc_secs, true, fossil);
        Result off = Send(file, recv, rate, esc_at, esc_secs, false, fossil);
        char what[32];
        if (rate > 0)
            std::snprintf(what, sizeof what, "%.0f KB/s", rate / 1e3);
        else
            std::snprintf(what, sizeof what, "as fast as rz takes it");
        bool esc_ok = on.esc_latency >= 0 && on.esc_latency < 0.5;
        bool ahead_ok = on.most_ahead <= 64 * 1024;
        std::printf(
            "%s %s: ESC reaches the receiver after %.3f s (the unbounded line: %.3f s; target < "
            "0.5 s)\n",
            Verdict(esc_ok), what, on.esc_latency, off.esc_latency);
        std::printf(
            "%s %s: the window ran at most %lld bytes ahead of the receiver (the unbounded line: "
            "%lld; target <= 65536)\n",
            Verdict(ahead_ok), what, (long long)on.most_ahead, (long long)off.most_ahead);
    }
    // The whole file as fast as rz takes it, bound on and off, in turns; the median of five.
    std::string file = make("fast.bin", size_t(mb) << 20);
    if (argc > 3 && !fast_only) return 0;
    std::vector<double> on_rates, off_rates;
    bool whole = true;
    for (int i = 0; i < 5; ++i) {
        Result on = Send(file, recv, 0, -1, -1, true, fossil);
        Result off = Send(file, recv, 0, -1, -1, false, fossil);
        whole = whole && on.whole && off.whole;
        on_rates.push_back(mb / on.seconds);
        off_rates.push_back(mb / off.seconds);
        std::printf("fast send %d: %.1f MB/s bounded, %.1f MB/s unbounded\n", i + 1,
                    on_rates.back(), off_rates.back());
    }
    double on_rate = benchdoor::Median(on_rates), off_rate = benchdoor::Median(off_rates);
    double share = on_rate / off_rate;
    std::printf("%s fast send %.1f MB/s bounded against %.1f unbounded: %.2f (target >= 0.9)%s\n",
                Verdict(whole && share >= 0.9), on_rate, off_rate, share,
                whole ? "" : " (a file did not arrive whole)");
    fs::remove_all(dir);
    return 0;
}
