// A caller's key on the web endpoint to the marker redrawn: the real door on web:127.0.0.1:0,
// a WebSocket client on loopback sending Down and Up in binary messages as the page does, the
// time until the marker's move has arrived. The anchor, in the same run and key by key in
// turn with it: a plain WebSocket echo over the same server (the endpoint without the PC and
// the door, in a process of its own, idle between keys as the door is), the same client and
// the same 3-byte messages. Target: the door's round trip at most 3 times the echo's.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_door.h"
#include "pc/host/line_web.h"
#include "support/ws_client.h"

namespace {

using namespace benchdoor;

// Reads the server's frames until their payloads hold want at or after from (true), or a
// second passes.
bool ReadUntil(int fd, std::string& buf, const std::string& want, std::string& payloads,
               size_t from = 0) {
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (payloads.find(want, from) == std::string::npos) {
        while (auto f = wsclient::TakeFrame(buf)) payloads += f->payload;
        if (payloads.find(want, from) != std::string::npos) break;
        if (Clock::now() > deadline) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if (!wsclient::ReadSome(fd, buf)) return false;
    }
    return true;
}

// Connects to port and does the handshake; -1 when it fails.
int Call(int port, std::string& buf) {
    int fd = wsclient::Connect(port);
    if (fd < 0 || !wsclient::SendAll(fd, wsclient::Handshake(port))) return -1;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (buf.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && !wsclient::ReadSome(fd, buf)) return -1;
    }
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos || buf.rfind("HTTP/1.1 101", 0) != 0) return -1;
    buf.erase(0, end + 4);
    return fd;
}

// The anchor's server: the web endpoint echoing every byte, in a child; its port comes back
// through a pipe.
pid_t StartEcho(const std::string& root, int& port) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string error;
        auto line = pc::host::WebLine::Open("127.0.0.1:0", error, root);
        int port_out = line ? line->Port() : -1;
        if (write(p[1], &port_out, sizeof port_out) != sizeof port_out || !line) _exit(1);
        close(p[1]);
        if (!line->WaitForCaller(10000)) _exit(1);
        uint8_t buf[4096];
        while (line->Inputs().dcd) {
            pollfd w{line->PollFd(), line->PollEvents(), 0};
            poll(&w, 1, 1000);
            line->HostEvents(w.revents);
            size_t n = line->Read(buf, sizeof buf);
            for (size_t done = 0; done < n;) done += line->Write(buf + done, n - done);
            line->Flush();
        }
        _exit(0);
    }
    close(p[1]);
    if (read(p[0], &port, sizeof port) != sizeof port) port = -1;
    close(p[0]);
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    int presses = argc > 1 ? std::atoi(argv[1]) : 300;
    std::string dir = MakeBoard("web", true);

    // The door, as a board starts it, with its page beside it in the build tree.
    pid_t door = fork();
    if (door == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        int err = open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        setsid();
        std::string board = "HARBORNET=" + dir;
        char* envp[] = {board.data(), const_cast<char*>("PC_CONSOLE=none"),
                        const_cast<char*>("PC_COM1=web:127.0.0.1:0"), nullptr};
        char* argv_door[] = {const_cast<char*>(SPEEDGATE_BIN), nullptr};
        execve(SPEEDGATE_BIN, argv_door, envp);
        _exit(127);
    }
    const std::string said = "waiting for a caller on http://127.0.0.1:";
    std::string log;
    for (auto until = Clock::now() + std::chrono::seconds(10);
         log.find('\n') == std::string::npos && Clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5)))
        log = Slurp(dir + "/stderr.txt");
    if (log.rfind(said, 0) != 0) {
        std::fprintf(stderr, "the door did not listen: %s\n", log.c_str());
        return 1;
    }
    // The echo starts before the door's caller connects, so that it holds no copy of that
    // connection.
    int port = -1;
    pid_t echo = StartEcho(SPEEDGATE_WEB_ROOT, port);
    std::string buf, payloads;
    int fd = Call(std::atoi(log.c_str() + said.size()), buf);
    if (fd < 0 || !ReadUntil(fd, buf, "Use the arrows", payloads)) {
        std::fprintf(stderr, "no menu on the web endpoint\n");
        return 1;
    }
    // The echo's connection is open beside the door's, and the two are timed key by key in
    // turn, so that whatever else the machine does meanwhile weighs on both alike.
    std::string echo_buf, echo_payloads;
    int echo_fd = port > 0 ? Call(port, echo_buf) : -1;
    if (echo_fd < 0) {
        std::fprintf(stderr, "the echo did not answer\n");
        return 1;
    }
    std::vector<double> door_us, echo_us;
    for (int i = 0; i < presses; ++i) {
        // Down from the third entry, Up back: the marker's new row is 7, then 6.
        std::string key = i % 2 == 0 ? "\x1b[B" : "\x1b[A";
        // The console moves there (row;28), sets the colour and writes the ">".
        std::string want = i % 2 == 0 ? "\x1b[7;28H" : "\x1b[6;28H";
        while (auto f = wsclient::TakeFrame(buf)) {
        }
        payloads.clear();
        auto t0 = Clock::now();
        if (!wsclient::SendAll(fd, wsclient::Binary(key)) || !ReadUntil(fd, buf, want, payloads) ||
            !ReadUntil(fd, buf, ">", payloads, payloads.find(want))) {
            std::fprintf(stderr, "no marker after key %d\n", i);
            return 1;
        }
        door_us.push_back(Us(Clock::now() - t0));
        // What the key's redraw sends after the marker comes before the next key.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        wsclient::ReadSome(fd, buf);

        echo_payloads.clear();
        t0 = Clock::now();
        if (!wsclient::SendAll(echo_fd, wsclient::Binary(key)) ||
            !ReadUntil(echo_fd, echo_buf, key, echo_payloads)) {
            std::fprintf(stderr, "no echo of key %d\n", i);
            return 1;
        }
        echo_us.push_back(Us(Clock::now() - t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(fd);
    int status = 0;
    waitpid(door, &status, 0);
    close(echo_fd);
    kill(echo, SIGTERM);
    waitpid(echo, nullptr, 0);
    std::filesystem::remove_all(dir);

    double d = Median(door_us), e = Median(echo_us);
    std::printf(
        "web key to the marker redrawn: median %.0f us, 90%% %.0f us over %d keys (the "
        "door %s after the caller left)\n",
        d, Percentile(door_us, 0.9), presses, Ending(status).c_str());
    std::printf("plain WebSocket echo over the same server: median %.0f us, 90%% %.0f us\n", e,
                Percentile(echo_us, 0.9));
    std::printf("ratio (door / echo): %.2f (target at most 3)\n", d / e);
    std::printf("%s: a key's round trip on web: at most 3 times a WebSocket echo\n",
                Verdict(d <= 3 * e));
    return 0;
}
