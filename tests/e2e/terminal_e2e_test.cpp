// The real program with callers on today's terminals: COM1 on telnet: with profile=auto. The
// Debian telnet client in a tmux pane of 80x25 with TERM=xterm-256color (a VT terminal in
// UTF-8) must see the menu where the door puts it; a client that announces an ANSI-BBS
// terminal must get the door's bytes exactly as a telnet: line without a profile gives them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/door_process.h"
#include "support/door_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

// The door started on a listening endpoint, and the port it says it waits on.
int StartListening(const std::string& dir, const std::string& com1, pid_t& pid) {
    pid = e2e::StartDoor(dir, {}, {"PC_COM1=" + com1});
    return e2e::ListeningPort(dir);
}

void WriteRemoteBoard(const std::string& dir) {
    SessionInfo s = testpc::SampleSession();
    s.SetLocalFlag(false);
    s.SetComPort(1);
    testpc::WriteBoardFiles(dir, s, testpc::SampleConfig());
    for (const char* name : {"BORING", "SLOW", "NORMAL", "FAST", "ULTRA"}) {
        std::string body = "sleep 1\r\n";
        testpc::WriteFile(dir + "/" + name + ".BAT", body.data(), body.size());
    }
}

std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// A tmux server of the test's own, so that nothing else's sessions are touched.
struct Tmux {
    std::string server = "speedgate-e2e-" + std::to_string(getpid());
    std::string Cmd(const std::string& args) const { return "tmux -L " + server + " " + args; }
    ~Tmux() { Shell(Cmd("kill-server 2>/dev/null")); }
    std::vector<std::string> Rows() const {
        return e2e::Lines(Shell(Cmd("capture-pane -p -t caller")));
    }
    // Waits until the pane's rows satisfy done, for up to 10 s.
    template <typename Done>
    bool Await(Done done) const {
        for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(20)))
            if (done(Rows())) return true;
        return false;
    }
};

std::string Row(const std::vector<std::string>& rows, size_t n) {
    return n >= 1 && n <= rows.size() ? rows[n - 1] : "";
}

// The marker's column (1-based) on a row, 0 for none.
size_t MarkerColumn(const std::vector<std::string>& rows, size_t n) {
    size_t at = Row(rows, n).find('>');
    return at == std::string::npos ? 0 : at + 1;
}

TEST(TerminalE2e, TheTelnetClientOnAVtTerminalSeesTheMenuInPlace) {
    if (system("command -v telnet >/dev/null && command -v tmux >/dev/null") != 0)
        GTEST_SKIP() << "the telnet client or tmux is not here";
    testpc::TempDir dir;
    WriteRemoteBoard(dir.path());
    pid_t pid = -1;
    int port = StartListening(dir.path(), "telnet:127.0.0.1:0,profile=auto", pid);
    ASSERT_GT(port, 0) << e2e::Slurp(dir.path() + "/stderr.txt");
    Tmux tmux;
    Shell(tmux.Cmd("new-session -d -s caller -x 80 -y 25 'TERM=xterm-256color telnet 127.0.0.1 " +
                   std::to_string(port) + "; sleep 30'"));
    auto menu = [](const std::vector<std::string>& rows) {
        return MarkerColumn(rows, 6) == 28 &&
               Row(rows, 10).find("Use the arrows") != std::string::npos;
    };
    ASSERT_TRUE(tmux.Await(menu)) << Shell(tmux.Cmd("capture-pane -p -t caller"));
    std::vector<std::string> rows = tmux.Rows();
    EXPECT_NE(Row(rows, 2).find("SPEEDGATE V3.00"), std::string::npos);
    for (size_t r = 4; r <= 8; ++r)
        EXPECT_NE(Row(rows, r).find("LOGON  :"), std::string::npos) << r;

    // Up three times: 6, 5, 4, then round to 8; the title stays as it was.
    for (int i = 0; i < 3; ++i) Shell(tmux.Cmd("send-keys -t caller Up"));
    EXPECT_TRUE(tmux.Await([](const std::vector<std::string>& r) {
        return MarkerColumn(r, 8) == 28 && MarkerColumn(r, 4) == 0 && MarkerColumn(r, 6) == 0;
    })) << Shell(tmux.Cmd("capture-pane -p -t caller"));
    rows = tmux.Rows();
    EXPECT_NE(Row(rows, 2).find("SPEEDGATE V3.00"), std::string::npos) << Row(rows, 2);

    Shell(tmux.Cmd("send-keys -t caller Enter"));
    EXPECT_TRUE(tmux.Await([](const std::vector<std::string>& r) {
        return Row(r, 10).find("■") != std::string::npos;
    })) << Shell(tmux.Cmd("capture-pane -p -t caller"));
    e2e::DoorRun run = e2e::Finish(pid, dir.path());
    EXPECT_EQ(run.level, 0) << run.errout;
    EXPECT_NE(run.errout.find("PC_COM1: terminal XTERM-256COLOR, 80x25, profile vt-utf8"),
              std::string::npos)
        << run.errout;
}

// A telnet client of the test's own: it agrees to what the door offers, announces the type
// given (none: it refuses the question), and collects the door's data bytes, commands taken
// out, until the menu's marker has been drawn.
std::string MenuBytesAsAClientSees(int port, const std::string& type) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
    std::string answers = "\xff\xfd\x01\xff\xfd\x03\xff\xfb\x03\xff\xfd\x00\xff\xfb\x00"s;
    answers +=
        type.empty() ? "\xff\xfc\x18"s : "\xff\xfb\x18\xff\xfa\x18\x00"s + type + "\xff\xf0"s;
    if (write(fd, answers.data(), answers.size()) < 0) return "no answers";
    enum { kData, kIac, kOption, kSb, kSbIac } state = kData;
    std::string data;
    const std::string end = "Use the arrows to select the type of logon";
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        size_t at = data.find(end);
        if (at != std::string::npos && data.find(">\r\n", at) != std::string::npos) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            auto b = uint8_t(buf[i]);
            switch (state) {
                case kData:
                    if (b == 0xFF)
                        state = kIac;
                    else
                        data += char(b);
                    break;
                case kIac:
                    state = b == 0xFF  ? (data += char(b), kData)
                            : b >= 251 ? kOption
                            : b == 250 ? kSb
                                       : kData;
                    break;
                case kOption:
                    state = kData;
                    break;
                case kSb:
                    if (b == 0xFF) state = kSbIac;
                    break;
                case kSbIac:
                    state = b == 240 ? kData : kSb;
                    break;
            }
        }
    }
    close(fd);
    return data;
}

TEST(TerminalE2e, AnAnsiBbsClientGetsTheDoorsOwnBytes) {
    std::vector<std::string> seen;
    for (auto [com1, type] : {std::pair<std::string, std::string>{"telnet:127.0.0.1:0", ""},
                              {"telnet:127.0.0.1:0,profile=auto", "ANSI-BBS"},
                              {"telnet:127.0.0.1:0,profile=auto", "xterm"}}) {
        testpc::TempDir dir;
        WriteRemoteBoard(dir.path());
        pid_t pid = -1;
        int port = StartListening(dir.path(), com1, pid);
        ASSERT_GT(port, 0);
        seen.push_back(MenuBytesAsAClientSees(port, type));
        kill(pid, SIGTERM);
        e2e::Finish(pid, dir.path());
    }
    ASSERT_NE(seen[0].find("SPEEDGATE V3.00"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[1], seen[0]);
    // The VT terminal's: the same screen with the clear homed (and no code page 437 byte on
    // the menu to change).
    EXPECT_NE(seen[2], seen[0]);
    EXPECT_NE(seen[2].find("\x1b[2J\x1b[H"), std::string::npos);
}

}  // namespace
