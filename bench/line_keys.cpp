// A burst of keys at the logon menu on the door's TCP endpoints: the real program headless,
// COM1 a listening endpoint on loopback, this benchmark its caller. The burst is written in
// one go as the caller's client would send it, and timed until the door has answered every
// key with the marker's redraw. The anchor is the same burst on `listen:`, the raw path, in
// the same run; `telnet:` (negotiation answered as the Debian client answers it) must keep
// at least half its rate, and `listen:` ten times the keys a 115200 bps line brings, as on a
// socket pair (bench_caller_keys). A burst still unanswered after 10 s is cut off, and its rate
// taken over the keys answered. A missed target ends with 0 all the same, a run that could not
// measure with 1.
//
//   bench_line_keys [keys a burst (1000)] [runs (3)]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_door.h"

using namespace benchdoor;
using namespace std::string_literals;

namespace {

constexpr const char kDown[] = "\x1b[B";
constexpr auto kBurstLimit = std::chrono::seconds(10);

// Starts the door headless in dir with COM1 on the endpoint, and reads the port it listens
// on from what it tells the board's log.
pid_t StartListening(const std::string& dir, const std::string& endpoint, int& port) {
    pid_t pid = fork();
    if (pid == 0) {
        closefrom(3);
        if (chdir(dir.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_RDWR);
        int err = open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err >= 0 ? err : null, 2);
        setsid();
        std::string board = "HARBORNET=" + dir, com1 = "PC_COM1=" + endpoint;
        char* envp[] = {board.data(), const_cast<char*>("PC_CONSOLE=none"), com1.data(), nullptr};
        char* argv[] = {const_cast<char*>(SPEEDGATE_BIN), nullptr};
        execve(SPEEDGATE_BIN, argv, envp);
        _exit(127);
    }
    const std::string said = "waiting for a caller on 127.0.0.1:";
    port = 0;
    for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until && port == 0;
         std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
        std::string log = Slurp(dir + "/stderr.txt");
        if (log.rfind(said, 0) == 0 && log.find('\n') != std::string::npos)
            port = std::atoi(log.c_str() + said.size());
    }
    return pid;
}

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// What the Debian client answers to the door's offers: it agrees to everything the door
// asks, and tells the terminal type when asked for it.
const std::string kClientAnswers =
    "\xff\xfd\x01"                          // DO ECHO
    "\xff\xfd\x03"                          // DO SUPPRESS-GO-AHEAD
    "\xff\xfb\x03"                          // WILL SUPPRESS-GO-AHEAD
    "\xff\xfd\x00"                          // DO BINARY
    "\xff\xfb\x00"                          // WILL BINARY
    "\xff\xfb\x18"                          // WILL TERMINAL-TYPE
    "\xff\xfb\x1f"                          // WILL NAWS
    "\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0"  // NAWS 80x25
    "\xff\xfa\x18\x00"
    "ANSI"
    "\xff\xf0"s;  // TERMINAL-TYPE IS ANSI

struct Burst {
    bool measured = false;  // the menu came, so the burst could be sent
    long answered = 0;
    double seconds = 0;
    double keys_per_s() const { return seconds > 0 ? double(answered) / seconds : 0; }
};

Burst RunBurst(const std::string& endpoint, bool telnet, long keys) {
    Burst b;
    std::string dir = MakeBoard("linekeys", true);
    int port = 0;
    pid_t door = StartListening(dir, endpoint, port);
    int fd = port ? Connect(port) : -1;
    if (fd < 0) {
        std::fprintf(stderr, "%s: could not reach the door\n", endpoint.c_str());
        EndDoors({door}, {});
        std::filesystem::remove_all(dir);
        return b;
    }
    if (telnet && write(fd, kClientAnswers.data(), kClientAnswers.size()) < 0) return b;
    CallerLine caller{fd};
    if (caller.AwaitRedraws(1, Clock::now() + std::chrono::seconds(10))) {
        b.measured = true;
        std::string all;
        for (long i = 0; i < keys; ++i) all += kDown;
        int before = caller.watch.redraws();
        auto t0 = Clock::now();
        // One write, as a client sends a pasted or held-down burst; a socket too full to take
        // it whole takes the rest as the door reads.
        size_t off = 0;
        while (off < all.size()) {
            ssize_t n = send(fd, all.data() + off, all.size() - off, MSG_DONTWAIT);
            if (n > 0) off += size_t(n);
            if (off < all.size()) caller.Pump(1);
        }
        bool all_answered = caller.AwaitRedraws(before + int(keys), t0 + kBurstLimit);
        b.answered = caller.watch.redraws() - before;
        b.seconds =
            std::chrono::duration<double>((all_answered ? caller.last_read : Clock::now()) - t0)
                .count();
    } else {
        std::fprintf(stderr, "%s: the menu's marker did not come within 10 s\n", endpoint.c_str());
    }
    EndDoors({door}, {fd});
    close(fd);
    std::filesystem::remove_all(dir);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    long keys = argc > 1 ? std::atol(argv[1]) : 1000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    signal(SIGPIPE, SIG_IGN);

    std::vector<double> raw, telnet;
    for (int r = 0; r < runs; ++r) {
        for (bool t : {false, true}) {
            Burst b = RunBurst(t ? "telnet:127.0.0.1:0" : "listen:127.0.0.1:0", t, keys);
            if (!b.measured) return 1;
            std::printf("%s, run %d: %ld of %ld keys answered in %.4f s, %.0f keys/s\n",
                        t ? "telnet:" : "listen:", r + 1, b.answered, keys, b.seconds,
                        b.keys_per_s());
            (t ? telnet : raw).push_back(b.keys_per_s());
        }
    }
    double raw_rate = Median(raw), telnet_rate = Median(telnet);
    std::printf(
        "a burst of %ld Down keys: listen: median %.0f keys/s, telnet: median %.0f keys/s\n", keys,
        raw_rate, telnet_rate);
    std::printf("%s ratio (telnet: / listen:): %.2f (target >= 0.5)\n",
                Verdict(telnet_rate >= 0.5 * raw_rate), telnet_rate / raw_rate);
    // The raw path itself answers a burst as the door does on a socket pair: ten times what a
    // 115200 bps line brings.
    std::printf(
        "%s ratio (listen: keys per second / 11520, a 115200 bps line): %.2f (target >= "
        "10)\n",
        Verdict(raw_rate >= 10 * 11520.0), raw_rate / 11520.0);
    return 0;
}
