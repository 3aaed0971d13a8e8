// Sending a file with the door's ZMODEM sender to Debian's rz, against lrzsz's own sz to rz
// on the same kind of link in the same run:
//  - unthrottled on a socket pair (the UART driver, its model and the host line): the
//    throughput as a share of sz's (target 0.35) and the processor time per megabyte of each;
//    the same through the FOSSIL driver and the PC's FOSSIL (target 0.5, and at most twice
//    sz's processor time a megabyte);
//  - on the PC's in-memory line paced at 115200 bps: the characters per second as a share
//    of the line's rate (the protocol's bound for 1024-byte subpackets with CRC-32 is about
//    96.8 %; target 96 %);
//  - a receiver that stops for a second in the middle: the processor time the door uses
//    while it waits (target: under 5 % of that second).
// A missed target prints FAIL and ends with 0 all the same.
//
//   bench_zmodem_send [megabytes unthrottled (50)] [kilobytes paced (160)] [uart|fossil]
// With uart or fossil, only the door's unthrottled send through that path runs, for a
// profiler.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_door.h"
#include "comm/fossil_driver.h"
#include "comm/port_ops.h"
#include "door/units.h"
#include "io/output.h"
#include "pc/clock.h"
#include "pc/host/console.h"
#include "pc/host/memory_line.h"
#include "pc/machine.h"
#include "transfer/zmodem.h"

using benchdoor::Verdict;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

pid_t Spawn(const std::string& dir, int fd, std::vector<std::string> argv) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_WRONLY);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(null, 2);
        for (int i = 3; i < 1024; ++i) close(i);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

double WaitCpu(pid_t pid, int& status) {
    rusage u{};
    wait4(pid, &status, 0, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool SameFile(const std::string& a, const std::string& b) {
    return benchdoor::Slurp(a) == benchdoor::Slurp(b);
}

pc::MachineConfig Headless() {
    pc::MachineConfig c;
    c.console = "none";
    c.console_impl = pc::host::MakeHeadlessConsole();
    c.program_path = "/usr/local/bin/speedgate";
    return c;
}

struct Stall {
    pid_t rz = 0;
    int64_t at_bytes = 0;
    bool done = false;
    double cpu = -1, wall = 0;
};
Stall* stall = nullptr;

// In the session's idle hook: once enough has gone, the receiver stops for a second; the
// door's processor time over that second is what waiting costs.
void StallHook(ProtocolHandle h) {
    if (!stall || stall->done || (*h)->bytesTransferred < stall->at_bytes) return;
    stall->done = true;
    kill(stall->rz, SIGSTOP);
    double c0 = CpuSeconds(RUSAGE_SELF);
    auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(1)) GiveTimeSlice();
    stall->cpu = CpuSeconds(RUSAGE_SELF) - c0;
    stall->wall = std::chrono::duration<double>(Clock::now() - t0).count();
    kill(stall->rz, SIGCONT);
}

// After a session: rz gets `tries` time slices (with `turn` after each) to exit, and is
// killed if it has not; then the port, the machine and the socket pair go.
void EndSession(pid_t rz, PortHandle port, std::unique_ptr<pc::Machine>& machine, int sv[2],
                int tries, const std::function<void()>& turn) {
    for (int i = 0; i < tries && waitpid(rz, nullptr, WNOHANG) == 0; ++i) GiveTimeSlice(), turn();
    kill(rz, SIGKILL);
    waitpid(rz, nullptr, 0);
    PortClose(port);
    machine.reset();
    close(sv[0]);
    close(sv[1]);
}

struct Run {
    double seconds = 0, cpu = 0;
    bool ok = false;
};

// Through the UART driver and its model, or through the FOSSIL driver and the PC's FOSSIL.
Run DoorOverSocket(const std::string& file, const std::string& recv, bool with_stall,
                   bool fossil = false) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pc::MachineConfig c = Headless();
    c.com[1] = "fd:" + std::to_string(sv[1]);
    c.fossil = fossil;
    auto machine = std::make_unique<pc::Machine>(std::move(c));
    StartUnits();
    if (fossil) BindFossilDriver();
    PortHandle port = nullptr;
    PortOpen(port, 0, 16384, 16384);
    if (fossil) PortSetOptions(port, FossilPortOptions);
    PortSetDTR(port, true);
    PortSetRTS(port, true);
    pid_t rz = Spawn(recv, sv[0], {"rz", "-y", "-q"});
    Stall s{rz, 4 << 20};
    stall = with_stall ? &s : nullptr;
    ZmodemHandle z = nullptr;
    ZmodemCreate(z, port, 0);
    if (with_stall) (*AsProtocol(z))->IdleHook = StallHook;
    SetFileMask(AsProtocol(z), file);
    double c0 = CpuSeconds(RUSAGE_SELF);
    auto t0 = Clock::now();
    ZmodemSendFiles(z);
    Run r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = CpuSeconds(RUSAGE_SELF) - c0;
    r.ok = PortStatus == 0;
    ZmodemDestroy(z);
    EndSession(rz, port, machine, sv, 200, [] {});
    r.ok = r.ok && SameFile(file, recv + "/" + fs::path(file).filename().string());
    if (with_stall && stall) {
        std::printf(
            "%s idle while the receiver stops: %.1f ms of processor in %.2f s (target < 5 %%)\n",
            Verdict(s.cpu >= 0 && s.cpu < 0.05 * s.wall), s.cpu * 1000, s.wall);
    }
    stall = nullptr;
    return r;
}

Run SzOverSocket(const std::string& file, const std::string& recv) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    auto t0 = Clock::now();
    pid_t rz = Spawn(recv, sv[0], {"rz", "-y", "-q"});
    pid_t sz = Spawn(recv, sv[1], {"sz", "-q", file});
    close(sv[0]);
    close(sv[1]);
    int status = 0;
    Run r;
    r.cpu = WaitCpu(sz, status);
    int rz_status = 0;
    waitpid(rz, &rz_status, 0);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.ok = status == 0 && SameFile(file, recv + "/" + fs::path(file).filename().string());
    return r;
}

// The paced line: the bridge in the idle hook takes the sender's bytes off the in-memory
// line at 11520 characters a second (115200 bps, ten bits a character) and carries them to
// rz on a socket; the line's small buffer fills meanwhile and holds the UART back, as a
// modem's does. The share is timed from the first data subpacket to the end of its drain.
struct Bridge {
    pc::host::MemoryLinePeer* peer;
    int fd;
    std::string to_line;
    Clock::time_point last = Clock::now();
    // Characters the line may carry now. The idle hook runs at least once a tick, so the
    // bucket holds a tick's worth and a little more; it starts empty with the data.
    double budget = 0;
    Clock::time_point data_begin{}, data_end{};
    void Turn() {
        Clock::time_point now = Clock::now();
        budget =
            std::min(budget + std::chrono::duration<double>(now - last).count() * 11520.0, 1024.0);
        last = now;
        std::string out = peer->Take(size_t(budget));
        budget -= double(out.size());
        for (size_t off = 0; off < out.size();) {
            ssize_t w = write(fd, out.data() + off, out.size() - off);
            if (w > 0) off += size_t(w);
        }
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) to_line.append(buf, size_t(n));
        if (!to_line.empty()) to_line.erase(0, peer->Send(to_line));
    }
};
Bridge* bridge = nullptr;

double PacedShare(const std::string& file, const std::string& recv, bool& ok) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    pc::host::MemoryLineOptions o;
    o.paced = true;
    o.clock = [] { return pc::M().NowNs(); };
    pc::host::LineSettings ls;
    ls.baud = 115200;
    o.settings = ls;
    o.capacity = 2048;
    auto pair = pc::host::MakeMemoryLinePair(o);
    pc::host::MemoryLinePeer peer = pair.peer;
    pc::MachineConfig c = Headless();
    c.com_lines[1] = std::move(pair.line);
    auto machine = std::make_unique<pc::Machine>(std::move(c));
    StartUnits();
    PortHandle port = nullptr;
    PortOpen(port, 0, 16384, 16384);
    PortSetLine(port, 115200, 0, 8, 1);
    PortSetDTR(port, true);
    PortSetRTS(port, true);
    peer.SetCarrier(true);
    Bridge b{&peer, sv[1], {}};
    bridge = &b;
    pid_t rz = Spawn(recv, sv[0], {"rz", "-y", "-q"});
    ZmodemHandle z = nullptr;
    ZmodemCreate(z, port, 0);
    (*AsProtocol(z))->IdleHook = [](ProtocolHandle h) {
        bridge->Turn();
        SenderState st = AsSender(h)->state;
        if (st == SenderState::ReadSubpacket && bridge->data_begin == Clock::time_point{})
            bridge->data_begin = Clock::now(), bridge->budget = 0;
        if (st >= SenderState::AwaitEofReply && bridge->peer->QueuedFromUart() == 0 &&
            bridge->data_end == Clock::time_point{})
            bridge->data_end = Clock::now();
    };
    SetFileMask(AsProtocol(z), file);
    ZmodemSendFiles(z);
    double secs = std::chrono::duration<double>(b.data_end - b.data_begin).count();
    ok = PortStatus == 0;
    ZmodemDestroy(z);
    EndSession(rz, port, machine, sv, 400, [&] { b.Turn(); });
    ok = ok && SameFile(file, recv + "/" + fs::path(file).filename().string());
    return double(fs::file_size(file)) / secs / 11520.0;
}

}  // namespace

int main(int argc, char** argv) {
    int mb = argc > 1 ? std::atoi(argv[1]) : 50;
    int paced_kb = argc > 2 ? std::atoi(argv[2]) : 160;
    char tmpl[] = "/tmp/bench-zmodem-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string recv = dir + "/recv";
    fs::create_directories(recv);
    std::mt19937 gen(1);
    auto make = [&](const std::string& name, size_t n) {
        std::string path = dir + "/" + name;
        std::ofstream f(path, std::ios::binary);
        std::string block(65536, '\0');
        for (size_t done = 0; done < n; done += block.size()) {
            for (auto& ch : block) ch = char(gen());
            f.write(block.data(), std::streamsize(std::min(block.size(), n - done)));
        }
        return path;
    };
    std::string big = make("big.bin", size_t(mb) << 20);
    std::string small = make("paced.bin", size_t(paced_kb) << 10);
    if (argc > 3) {
        bool fossil = std::string(argv[3]) == "fossil";
        Run alone = DoorOverSocket(big, recv, false, fossil);
        std::printf("door to rz through the %s: %.1f MB/s, %.1f ms of processor a megabyte%s\n",
                    fossil ? "FOSSIL" : "UART", mb / alone.seconds, alone.cpu * 1000 / mb,
                    alone.ok ? "" : " (the file did not arrive whole)");
        fs::remove_all(dir);
        return 0;
    }

    Run sz = SzOverSocket(big, recv);
    fs::remove(recv + "/big.bin");
    Run door = DoorOverSocket(big, recv, false);
    fs::remove(recv + "/big.bin");
    double sz_rate = mb / sz.seconds, door_rate = mb / door.seconds;
    std::printf("sz to rz:   %.1f MB/s, %.1f ms of processor a megabyte (sz)%s\n", sz_rate,
                sz.cpu * 1000 / mb, sz.ok ? "" : " (the file did not arrive whole)");
    std::printf("door to rz: %.1f MB/s, %.1f ms of processor a megabyte (the door)%s\n", door_rate,
                door.cpu * 1000 / mb, door.ok ? "" : " (the file did not arrive whole)");
    double ratio = door_rate / sz_rate;
    std::printf("%s throughput over the UART path %.2f of sz's (target >= 0.35)\n",
                Verdict(door.ok && ratio >= 0.35), ratio);
    Run fossil = DoorOverSocket(big, recv, false, true);
    fs::remove(recv + "/big.bin");
    double fossil_rate = mb / fossil.seconds, fossil_ratio = fossil_rate / sz_rate;
    std::printf("door to rz through the FOSSIL: %.1f MB/s, %.1f ms of processor a megabyte%s\n",
                fossil_rate, fossil.cpu * 1000 / mb,
                fossil.ok ? "" : " (the file did not arrive whole)");
    std::printf("%s throughput over the FOSSIL path %.2f of sz's (target >= 0.5)\n",
                Verdict(fossil.ok && fossil_ratio >= 0.5), fossil_ratio);
    double cpu_ratio = fossil.cpu / sz.cpu;
    std::printf("%s processor time a megabyte over the FOSSIL path %.2f times sz's (target <= 2)\n",
                Verdict(fossil.ok && cpu_ratio <= 2.0), cpu_ratio);

    bool paced_ok = false;
    double share = PacedShare(small, recv, paced_ok);
    std::printf(
        "%s at 115200 bps %.1f %% of the line's characters a second (bound 96.8 %%, target >= 96 "
        "%%)%s\n",
        Verdict(paced_ok && share >= 0.96), share * 100, paced_ok ? "" : " (did not arrive whole)");
    fs::remove(recv + "/big.bin");
    DoorOverSocket(big, recv, true);
    fs::remove_all(dir);
    return 0;
}
