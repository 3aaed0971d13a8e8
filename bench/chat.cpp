// The sysop's chat with a caller who pastes lines: the door in this process with COM1 on one
// end of a socket pair, a thread as the caller at the other. Each line is 80 characters in
// one write; the time runs from that write to the last byte of the line's echo (each
// character behind the caller's colour). The anchor, in the same run: a thread that echoes
// the same bytes (each character behind the same colour) over the same kind of socket pair.
//
//   bench_chat [lines (200)]
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_door.h"
#include "console/hot_keys.h"
#include "door/drop_file.h"
#include "in_process_door.h"
#include "io/output.h"

using namespace benchdoor;

namespace {

const std::string kLine =
    "The quick brown fox jumps over the lazy dog; pack my box with five dozen jugs!!!";

// Reads until n bytes have come or the deadline passes; the time of the last read.
bool ReadBytes(int fd, size_t n, Clock::time_point deadline, Clock::time_point& last) {
    char buf[4096];
    size_t got = 0;
    while (got < n) {
        if (Clock::now() > deadline) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) return false;
        got += size_t(r);
        last = Clock::now();
    }
    return true;
}

// The caller's side: pastes each line and times its echo.
std::vector<double> PasteLines(int fd, int lines, size_t echo_bytes) {
    std::vector<double> us;
    for (int i = 0; i < lines; ++i) {
        auto t0 = Clock::now();
        if (write(fd, kLine.data(), kLine.size()) != ssize_t(kLine.size())) break;
        Clock::time_point last;
        if (!ReadBytes(fd, echo_bytes, t0 + std::chrono::seconds(5), last)) break;
        us.push_back(Us(last - t0));
    }
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    int lines = argc > 1 ? std::atoi(argv[1]) : 200;
    signal(SIGPIPE, SIG_IGN);
    const std::string colour = AnsiColour(11).str() + "m";
    const size_t echo_bytes = kLine.size() * (colour.size() + 1);

    // The anchor.
    std::vector<double> echo_us;
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
        std::thread echo([&] {
            char buf[4096];
            for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) {
                std::string out;
                for (ssize_t i = 0; i < n; ++i) out += colour + buf[i];
                if (write(sv[1], out.data(), out.size()) != ssize_t(out.size())) break;
            }
        });
        echo_us = PasteLines(sv[0], lines, echo_bytes);
        shutdown(sv[0], SHUT_RDWR);
        echo.join();
        close(sv[0]);
        close(sv[1]);
    }

    std::vector<double> chat_us;
    {
        InProcessDoor door;
        if (!door.ok()) return 1;
        Config.SetChatLocalColour(AnsiColour(14) + "m");
        Config.SetChatRemoteColour(colour);
        Session.SetBaudRate(115200);
        MinuteAllowance = 999;
        StartTime = ReadClock();
        int fd = door.caller_fd();
        std::thread caller([&] {
            chat_us = PasteLines(fd, lines, echo_bytes);
            // Esc ends the chat; its echo is read so that the door is not held up.
            if (write(fd, "\x1b", 1) == 1) {
                Clock::time_point last;
                ReadBytes(fd, colour.size() + 1, Clock::now() + std::chrono::seconds(5), last);
            }
        });
        KeyCode key = 0;
        SysopChat(key);
        caller.join();
    }

    if (echo_us.empty() || chat_us.empty()) {
        std::fprintf(stderr, "no line came back (echo %zu, chat %zu)\n", echo_us.size(),
                     chat_us.size());
        return 1;
    }
    double echo = Median(echo_us), chat = Median(chat_us);
    std::printf("echo of an 80-character line: median %.1f us over %zu lines\n", echo,
                echo_us.size());
    std::printf("chat echo of a pasted 80-character line: median %.1f us over %zu lines\n", chat,
                chat_us.size());
    std::printf("ratio (chat / echo): %.1f\n", chat / echo);
    return 0;
}
