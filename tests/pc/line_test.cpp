// The host line endpoints against real peers: a socketpair, pipes, a pseudo-terminal pair and
// TCP on loopback. Waits are for an event with a bound, never a sleep.
#include "pc/host/line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "pc/host/line_fd.h"
#include "pc/host/line_socket.h"
#include "pc/host/terminal_profile.h"
#include "pc/machine.h"
#include "support/test_pc.h"

namespace {

using pc::host::Line;
using pc::host::ListenLine;
using pc::host::OpenLine;
using namespace std::string_literals;

// Each test drives a line through its own interface while holding the far end of the connection
// itself, so it can check both what arrives and what the line reports. ReadFromLine and
// ReadFromPeer gather bytes across short reads and give up after the wait bound, which turns a
// lost byte into a failed comparison instead of a hang. Carrier is read from Inputs().dcd, and the
// tests follow it through hangups from either side. Later tests check the decoding of marked
// terminal input, Telnet negotiation and escaping, and the exact error texts for bad endpoints.
constexpr int kWaitMs = 5000;

std::string ToString(const uint8_t* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Returns how many bytes the line took, which may be fewer than the string holds; a caller with
// bytes left over must offer them again.
size_t WriteStr(Line& line, const std::string& s) {
    return line.Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Reads from the line until n bytes came or the line has nothing more within the bound.
std::string ReadFromLine(Line& line, size_t n) {
    std::string got;
    while (got.size() < n) {
        uint8_t buf[512];
        // The request never goes past n, so bytes beyond it stay in the line for the next call.
        size_t k = line.Read(buf, std::min(sizeof buf, n - got.size()));
        if (k) {
            got += ToString(buf, k);
            continue;
        }
        // A negative descriptor means there is nothing left to wait on. Read would keep returning
        // 0, so the loop ends here with what it has.
        if (line.PollFd() < 0) break;
        pollfd p{line.PollFd(), line.PollEvents(), 0};
        if (poll(&p, 1, kWaitMs) <= 0) break;
    }
    return got;
}

// Reads from a peer descriptor until n bytes came or it has nothing more within the bound;
// "EOF" is appended when the peer sees the end.
std::string ReadFromPeer(int fd, size_t n) {
    std::string got;
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) <= 0) break;
        char buf[512];
        ssize_t k = read(fd, buf, std::min(sizeof buf, n - got.size()));
        // A read error counts as the end too. The marker is added to any data already gathered, so
        // a peer closing early after "ab" gives "abEOF", and a bare "EOF" proves that no data came
        // first.
        if (k <= 0) {
            got += "EOF";
            break;
        }
        got.append(buf, size_t(k));
    }
    return got;
}

// Whether what the peer reads, a byte at a time until it ends with tail or nothing more comes,
// ends with tail (after the offers and answers that come first).
bool PeerEndsWith(int fd, const std::string& tail) {
    std::string seen;
    while (seen.size() < tail.size() ||
           seen.compare(seen.size() - tail.size(), std::string::npos, tail) != 0) {
        std::string more = ReadFromPeer(fd, 1);
        if (more.empty() || more == "EOF") return false;
        seen += more;
    }
    return true;
}

// A fatal assertion returns only from this helper, so the test that called it goes on after a
// short write, though it is marked as failed.
void Send(int fd, const std::string& s) {
    ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
}

// Waits until the line's descriptor reports what the line waits for.
bool LineReady(const Line& line) {
    pollfd p{line.PollFd(), line.PollEvents(), 0};
    // poll ignores a negative descriptor and would sit out the whole bound, so that case answers
    // false at once.
    return line.PollFd() >= 0 && poll(&p, 1, kWaitMs) > 0;
}

// Owns both ends. The tests declare it before the line, so the line is destroyed first, while its
// descriptor is still open. A test that closes the peer itself sets it to -1 to keep the
// destructor from closing that number again.
struct SocketPair {
    int line = -1, peer = -1;
    SocketPair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        line = sv[0];
        peer = sv[1];
    }
    ~SocketPair() {
        close(line);
        if (peer >= 0) close(peer);
    }
};

std::unique_ptr<Line> Open(const std::string& endpoint) {
    std::string error;
    auto line = OpenLine(endpoint, error);
    // A non-fatal check, so a null line can still be returned; the callers assert on it before
    // they use it.
    EXPECT_TRUE(line) << endpoint << ": " << error;
    return line;
}

TEST(FdLine, DataBothWaysThenThePeerHangsUp) {
    SocketPair sp;
    auto line = Open("fd:" + std::to_string(sp.line));
    ASSERT_TRUE(line);
    line->SetOutputs(true, true);
    EXPECT_TRUE(line->Inputs().dcd);
    EXPECT_EQ(line->PollFd(), sp.line);
    // POLLRDHUP lets a wait end when the peer shuts down its sending side, even if no byte comes
    // with it.
    EXPECT_EQ(line->PollEvents(), POLLIN | POLLRDHUP);

    EXPECT_EQ(WriteStr(*line, "to caller\xFF\r\n"), 12u);
    EXPECT_EQ(ReadFromPeer(sp.peer, 12), "to caller\xFF\r\n");
    Send(sp.peer, "keys\r\xFF");
    EXPECT_EQ(ReadFromLine(*line, 6), "keys\r\xFF");
    uint8_t b;
    EXPECT_EQ(line->Read(&b, 1), 0u);  // nothing waiting: no block, no carrier loss
    EXPECT_TRUE(line->Inputs().dcd);

    close(sp.peer);
    sp.peer = -1;
    // Read gives 0 both for an empty line and for a hangup; only dcd, looked at afterwards, tells
    // the two apart.
    EXPECT_EQ(line->Read(&b, 1), 0u);
    EXPECT_FALSE(line->Inputs().dcd);
    // Without carrier all 13 bytes count as taken and are dropped, so a writer that repeats until
    // everything is taken does not get stuck.
    EXPECT_EQ(WriteStr(*line, "into the void"), 13u);
    EXPECT_EQ(line->PollFd(), -1);
}

TEST(FdLine, DroppingDtrHangsUpTheCaller) {
    SocketPair sp;
    auto line = Open("fd:" + std::to_string(sp.line));
    ASSERT_TRUE(line);
    line->SetOutputs(true, true);  // up already, as the connection is: no change
    EXPECT_TRUE(line->Inputs().dcd);
    line->SetOutputs(false, true);
    // The test's own descriptor number is still open here, yet the peer sees the end, so the line
    // must end the connection itself and not rely on the last close.
    EXPECT_EQ(ReadFromPeer(sp.peer, 1), "EOF");
    EXPECT_FALSE(line->Inputs().dcd);
    line->SetOutputs(true, true);  // the caller does not come back
    EXPECT_FALSE(line->Inputs().dcd);
}

TEST(FdLine, RtsLowHoldsInputBackWithoutLosingIt) {
    SocketPair sp;
    auto line = Open("fd:" + std::to_string(sp.line));
    ASSERT_TRUE(line);
    line->SetOutputs(true, false);
    Send(sp.peer, "held");
    uint8_t buf[8];
    EXPECT_EQ(line->Read(buf, sizeof buf), 0u);
    // With POLLIN still set, the four waiting bytes would end every poll at once while Read
    // refuses to deliver them, and a waiting loop would spin.
    EXPECT_EQ(line->PollEvents() & POLLIN, 0);
    line->SetOutputs(true, true);
    EXPECT_EQ(line->PollEvents() & POLLIN, POLLIN);
    EXPECT_EQ(ReadFromLine(*line, 4), "held");
}

TEST(FdLine, HangupSeenWhileRtsHoldsInputBack) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    SocketPair out;
    pc::host::StreamLine line(p[0], out.line, false);
    line.SetOutputs(true, false);
    // With RTS low no input is read, so the end of the pipe cannot show up through Read; Inputs
    // has to find it.
    close(p[1]);
    EXPECT_FALSE(line.Inputs().dcd);
    close(p[0]);
}

TEST(FdLine, AFullHostBufferTakesFewerBytesAndAsksForRoom) {
    SocketPair sp;
    // A small send buffer makes sure the 65536 bytes below cannot fit while the peer is not
    // reading.
    int small = 4096;
    setsockopt(sp.line, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto line = Open("fd:" + std::to_string(sp.line));
    ASSERT_TRUE(line);
    line->SetOutputs(true, true);
    std::string block(65536, 'x');
    size_t taken = WriteStr(*line, block);
    ASSERT_LT(taken, block.size());
    EXPECT_EQ(line->PollEvents() & POLLOUT, POLLOUT);
    // The peer drains; the line then takes the rest, nothing lost or doubled.
    std::string rest = block.substr(taken);
    std::string received;
    // Each round offers the remainder first and then drains the peer, so there is something to
    // read whenever poll is called. The loop goes on after the last byte is taken, until the peer
    // has received them all.
    while (!rest.empty() || received.size() < block.size()) {
        if (!rest.empty()) {
            size_t k = WriteStr(*line, rest);
            rest.erase(0, k);
        }
        char buf[8192];
        pollfd p{sp.peer, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, kWaitMs), 0);
        ssize_t k = read(sp.peer, buf, sizeof buf);
        ASSERT_GT(k, 0);
        received.append(buf, size_t(k));
    }
    EXPECT_EQ(received, block);
    // Once nothing is left over, POLLOUT must go: a socket with room is writable nearly all the
    // time and would end each wait immediately.
    EXPECT_EQ(line->PollEvents() & POLLOUT, 0);
}

// Standard input and output as two pipes: two host files, one descriptor to wait on.
TEST(FdLine, TwoPipesLikeStdio) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    {
        // The line reads from in[0] and writes to out[1]; the test keeps in[1] and out[0] as the
        // far side.
        pc::host::StreamLine line(in[0], out[1], false);
        line.SetOutputs(true, true);
        pollfd p{line.PollFd(), line.PollEvents(), 0};
        EXPECT_EQ(poll(&p, 1, 0), 0);  // nothing yet
        Send(in[1], "k");
        EXPECT_TRUE(LineReady(line));
        EXPECT_EQ(ReadFromLine(line, 1), "k");
        EXPECT_EQ(WriteStr(line, "out"), 3u);
        EXPECT_EQ(ReadFromPeer(out[0], 3), "out");
        line.SetOutputs(false, true);
        EXPECT_EQ(ReadFromPeer(out[0], 1), "EOF");  // the write end was closed
        EXPECT_FALSE(line.Inputs().dcd);
    }
    // The descriptor numbers stay taken (by /dev/null), so nothing else lands on them.
    EXPECT_NE(fcntl(out[1], F_GETFD), -1);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

TEST(FdLine, WritingToAPipeWithoutReaderIsNoCarrierNotASignal) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    // Writing to a pipe with no reader raises SIGPIPE, which ends the process by default. That the
    // test gets past the write below is part of what it proves.
    close(out[0]);
    pc::host::StreamLine line(in[0], out[1], false);
    line.SetOutputs(true, true);
    EXPECT_EQ(WriteStr(line, "x"), 1u);
    EXPECT_FALSE(line.Inputs().dcd);
    for (int fd : {in[0], in[1], out[1]}) close(fd);
}

// The master end plays the device or the caller, and the slave is the terminal the line works on.
// A test that closes the master sets it to -1 so the destructor leaves it alone.
struct Pty {
    int master = -1, slave = -1;
    std::string name;
    Pty() {
        char buf[128];
        EXPECT_EQ(openpty(&master, &slave, buf, nullptr, nullptr), 0);
        name = buf;
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

TEST(FdLine, ATerminalIsRawForTheLinesLife) {
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    // A new terminal echoes. If it did not, finding ECHO clear further down would say nothing
    // about the line.
    ASSERT_TRUE(before.c_lflag & ECHO);
    {
        // The inner scope destroys the line before the settings are read again, as its destruction
        // is what puts them back.
        auto line = Open("fd:" + std::to_string(pty.slave));
        ASSERT_TRUE(line);
        line->SetOutputs(true, true);
        termios t{};
        ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        Send(pty.master, "a\r\n\x03\x1a");
        // In the terminal's usual mode the carriage return would become a newline, and 0x03 and
        // 0x1a would raise signals instead of arriving as data.
        EXPECT_EQ(ReadFromLine(*line, 5), "a\r\n\x03\x1a");
        EXPECT_EQ(WriteStr(*line, "b\n"), 2u);
        // Output processing would commonly turn the newline into "\r\n", and the second byte read
        // here would then be the carriage return.
        EXPECT_EQ(ReadFromPeer(pty.master, 2), "b\n");
    }
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST(TtyLine, APseudoTerminalAsTheDevice) {
    Pty pty;
    auto line = Open("tty:" + pty.name);
    ASSERT_TRUE(line);
    line->SetOutputs(true, true);
    // A pseudo-terminal has no modem lines: carrier while it is open.
    EXPECT_TRUE(line->Inputs().dcd);
    // A pseudo-terminal keeps the speed and stop bits; it forces 8 bits without parity.
    line->SetSettings({9600, 7, 'E', 2});
    termios t{};
    // Settings belong to the terminal and not to one descriptor, so what the line set through its
    // own open shows up on pty.slave.
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_EQ(cfgetispeed(&t), speed_t(B9600));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);

    // 377 comes from the device marked as itself (377 377): one byte.
    Send(pty.master, "\r\x7f\x11\xff\xff.");
    // Six bytes go in and six come out: the two 377s are marked as four on the way and folded back
    // to two. 0x11 is XON, which software flow control would swallow.
    EXPECT_EQ(ReadFromLine(*line, 6), "\r\x7f\x11\xff\xff.");
    EXPECT_EQ(WriteStr(*line, "\xff\n"), 2u);
    EXPECT_EQ(ReadFromPeer(pty.master, 2), "\xff\n");

    // Closing the master hangs up the slave side, which stands for a device that goes away.
    close(pty.master);
    pty.master = -1;
    uint8_t b;
    EXPECT_EQ(line->Read(&b, 1), 0u);
    EXPECT_FALSE(line->Inputs().dcd);
}

TEST(TtyLine, Settings) {
    struct {
        pc::host::LineSettings settings;
        speed_t speed;
        tcflag_t cflag;  // of CSIZE, PARENB, PARODD, CMSPAR, CSTOPB
    } cases[] = {
        {{115200, 8, 'N', 1}, B115200, CS8},
        {{2400, 7, 'E', 1}, B2400, CS7 | PARENB},
        {{300, 7, 'O', 2}, B300, CS7 | PARENB | PARODD | CSTOPB},
        {{19200, 5, 'M', 1}, B19200, CS5 | PARENB | PARODD | CMSPAR},
        {{57600, 6, 'S', 2}, B57600, CS6 | PARENB | CMSPAR | CSTOPB},
        {{921600, 8, 'N', 1}, B921600, CS8},
        {{0, 8, 'N', 1}, B38400, CS8},      // no speed of its own: unchanged
        {{14400, 8, 'N', 1}, B38400, CS8},  // not a standard speed: unchanged
    };
    for (const auto& c : cases) {
        termios t{};
        cfsetospeed(&t, B38400);
        cfsetispeed(&t, B38400);
        // The framing bits all start set, so a row passes only if unwanted ones are cleared: for
        // 7E1, CSIZE has to shrink from CS8 to CS7, and PARODD, CMSPAR and CSTOPB have to go.
        t.c_cflag |= CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CREAD;
        pc::host::ApplyLineSettings(t, c.settings);
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.settings.baud;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.settings.baud;
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.cflag)
            << c.settings.baud;
        // CREAD enables the receiver and is no part of the settings, so it must survive the
        // change.
        EXPECT_TRUE(t.c_cflag & CREAD);
    }
}

// Bytes the device received with errors come marked; split anywhere between reads.
TEST(TtyLine, MarkedInput) {
    using pc::host::kRxBreak, pc::host::kRxFramingError, pc::host::kRxParityError;
    struct {
        std::string raw;
        // Whether parity is in use decides how a mark is read: 377 0 'A' is a parity error with it
        // and a framing error without.
        bool parity;
        std::string data;
        // One entry for each decoded byte, not for each raw one. The five raw bytes 'x' 377 0 0
        // 'y' give three, the middle one a zero byte flagged as a break.
        std::vector<uint8_t> errors;
    } cases[] = {
        {"ab", false, "ab", {0, 0}},
        {"\xff\xff", false, "\xff", {0}},
        {{'\xff', 0, 'A', 'b'}, true, "Ab", {kRxParityError, 0}},
        {{'\xff', 0, 'A'}, false, "A", {kRxFramingError}},
        {{'x', '\xff', 0, 0, 'y'}, false, {'x', 0, 'y'}, {0, kRxBreak | kRxFramingError, 0}},
        {{'\xff', 'z'}, false, "z", {0}},
    };
    for (const auto& c : cases) {
        // Both ends are included, so one of the two calls also gets an empty input.
        for (size_t split = 0; split <= c.raw.size(); ++split) {
            // A new decoder for each split, because it carries a half-read mark from one call to
            // the next. With 377 0 'A' 'b' split at 2, the first call yields nothing and the
            // second yields both bytes.
            pc::host::MarkedInput in;
            uint8_t data[16], errors[16];
            auto raw = reinterpret_cast<const uint8_t*>(c.raw.data());
            size_t n = in.Decode(raw, split, c.parity, data, errors);
            n += in.Decode(raw + split, c.raw.size() - split, c.parity, data + n, errors + n);
            EXPECT_EQ(ToString(data, n), c.data) << split;
            EXPECT_EQ(std::vector<uint8_t>(errors, errors + n), c.errors) << split;
        }
    }
}

TEST(TtyLine, DroppingDtrOnAPseudoTerminalHangsUp) {
    Pty pty;
    auto line = Open("tty:" + pty.name);
    ASSERT_TRUE(line);
    line->SetOutputs(true, true);
    line->SetOutputs(false, true);
    EXPECT_FALSE(line->Inputs().dcd);
    EXPECT_EQ(WriteStr(*line, "gone"), 4u);
}

// The kernel completes a loopback connection as soon as it can be queued on the listening socket,
// so this returns before the line has taken the caller, and one thread can play both sides.
int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Port 0 lets the system choose a free port, which the tests then learn from Port(); this way they
// do not depend on a fixed number being unused.
std::unique_ptr<ListenLine> Listen(const std::string& where, bool telnet) {
    std::string error;
    auto line = ListenLine::Open(where, telnet, error);
    EXPECT_TRUE(line) << error;
    return line;
}

TEST(ListenLine, OneCallerOnLoopback) {
    auto line = Listen("0", false);
    ASSERT_TRUE(line);
    ASSERT_GT(line->Port(), 0);
    line->SetOutputs(true, true);
    EXPECT_FALSE(line->Inputs().dcd);  // nobody yet
    // With no caller the bytes are taken and dropped, not kept: the first data the caller reads
    // below is "hi", not "nobody".
    EXPECT_EQ(WriteStr(*line, "nobody"), 6u);
    int fd = Connect(line->Port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(LineReady(*line));  // the listening socket wakes the wait
    // Asking for the inputs is what picks up the waiting caller, so this has to come before the
    // second connection attempt.
    EXPECT_TRUE(line->Inputs().dcd);

    EXPECT_EQ(Connect(line->Port()), -1);  // a second caller is refused
    EXPECT_EQ(errno, ECONNREFUSED);

    EXPECT_EQ(WriteStr(*line, "hi\xff"), 3u);
    EXPECT_EQ(ReadFromPeer(fd, 3), "hi\xff");
    Send(fd, "a\r\n");
    EXPECT_EQ(ReadFromLine(*line, 3), "a\r\n");  // no telnet: bytes as they came

    line->SetOutputs(false, true);
    EXPECT_EQ(ReadFromPeer(fd, 1), "EOF");
    EXPECT_FALSE(line->Inputs().dcd);
    close(fd);
}

TEST(ListenLine, CallerClosingIsNoCarrier) {
    auto line = Listen("127.0.0.1:0", false);
    ASSERT_TRUE(line);
    int fd = Connect(line->Port());
    ASSERT_TRUE(line->WaitForCaller(kWaitMs));
    close(fd);
    // The close travels through the connection, so the test waits for it to arrive before it
    // expects Read to notice.
    EXPECT_TRUE(LineReady(*line));
    uint8_t b;
    EXPECT_EQ(line->Read(&b, 1), 0u);
    EXPECT_FALSE(line->Inputs().dcd);
}

TEST(ListenLine, BoundToTheAddressGiven) {
    auto line = Listen("0", false);
    ASSERT_TRUE(line);
    // Loopback only unless told otherwise: another local address of this host is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(line->Port()));
    a.sin_addr.s_addr = inet_addr("127.0.0.2");
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
    auto any = Listen("0.0.0.0:0", false);
    ASSERT_TRUE(any);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = htons(uint16_t(any->Port()));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
}

// The s suffix builds the string with its full length; as a plain literal it would end at the
// first zero byte. It holds five commands of three bytes, and kAnswers accepts them one by one in
// the same order.
const std::string kOffers = "\xff\xfb\x01\xff\xfb\x03\xff\xfd\x03\xff\xfb\x00\xff\xfd\x00"s;
const std::string kAnswers = "\xff\xfd\x01\xff\xfd\x03\xff\xfb\x03\xff\xfd\x00\xff\xfb\x00"s;

TEST(TelnetLine, NegotiationAtConnectThenKeysAndBinaryData) {
    auto line = Listen("0", true);
    ASSERT_TRUE(line);
    line->SetOutputs(true, true);
    int fd = Connect(line->Port());
    ASSERT_TRUE(line->WaitForCaller(kWaitMs));
    EXPECT_EQ(ReadFromPeer(fd, kOffers.size()), kOffers);

    // The answers and a refused option, then Enter as CR LF and a 255 key. The client sends
    // binary (its WILL BINARY is among the answers): its CR LF passes as it came.
    Send(fd, kAnswers + "\xff\xfb\x1f" + "hi\r\n" + "\xff\xff");
    EXPECT_EQ(ReadFromLine(*line, 5), "hi\r\n\xff");
    EXPECT_EQ(ReadFromPeer(fd, 3), "\xff\xfe\x1f");  // DONT window size, nothing else

    // Binary both ways: a transfer's bytes pass unchanged, IAC doubled.
    std::string block;
    for (int i = 0; i < 256; ++i) block += char(i);
    EXPECT_EQ(WriteStr(*line, block), block.size());
    std::string expect = block.substr(0, 255) + "\xff\xff";
    EXPECT_EQ(ReadFromPeer(fd, expect.size()), expect);
    close(fd);
}

// A connection with room takes the frontend's whole gathering at once, as a raw line does: a
// line that took a piece of it would be waited on as one without room, and a burst of keys
// answered at the pace of those waits.
TEST(TelnetLine, AConnectionWithRoomTakesAGatheringWhole) {
    auto line = Listen("0", true);
    ASSERT_TRUE(line);
    line->SetOutputs(true, true);
    int fd = Connect(line->Port());
    ASSERT_TRUE(line->WaitForCaller(kWaitMs));
    ASSERT_EQ(ReadFromPeer(fd, kOffers.size()), kOffers);
    std::string gathering(8192, 'x');
    gathering[100] = '\xff';
    EXPECT_EQ(WriteStr(*line, gathering), gathering.size());
    EXPECT_TRUE(line->Flush());
    EXPECT_EQ(ReadFromPeer(fd, gathering.size() + 1).size(), gathering.size() + 1);
    close(fd);
}

// A caller slower than the door: the line takes what it has room for, and every 255 still goes
// out doubled, nothing lost or split.
TEST(TelnetLine, EscapedBytesThroughAFullConnection) {
    auto line = Listen("0", true);
    ASSERT_TRUE(line);
    line->SetOutputs(true, true);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    // The buffer size has to be set before connecting to bound the window from the start, so this
    // test cannot use Connect.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(line->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(line->WaitForCaller(kWaitMs));
    ASSERT_EQ(ReadFromPeer(fd, kOffers.size()), kOffers);
    Send(fd, kAnswers);

    // The door's bytes: a, 255, 255, a, ... On the wire: a, then 255 four times, and so on.
    auto door_byte = [](size_t i) { return i % 3 ? '\xff' : 'a'; };
    auto wire_byte = [](size_t i) { return i % 5 ? '\xff' : 'a'; };
    // Every three door bytes take five on the wire, and a remainder of two takes three. For n = 5
    // that is 5 + 3 = 8.
    auto wire_length = [](size_t n) { return n / 3 * 5 + (n % 3 == 2 ? 3 : n % 3); };
    // 64 MiB is only a ceiling. The first write that takes nothing lowers the target to what was
    // offered so far.
    size_t offered = 0, target = size_t(64) << 20;
    bool blocked = false;
    size_t received = 0;
    bool intact = true;
    while (offered < target || received < wire_length(target)) {
        line->Flush();  // as the frontend does at every look
        while (offered < target) {
            std::string chunk(std::min<size_t>(8192, target - offered), 0);
            // The pattern follows the absolute position, so after a partial write the next chunk
            // resumes correctly even between the two 255s of a group.
            for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = door_byte(offered + i);
            size_t k = WriteStr(*line, chunk);
            offered += k;
            if (k == 0) {
                // The connection is full, bytes the line took wait in it: they must go out
                // although the door sends nothing more.
                EXPECT_EQ(line->PollEvents() & POLLOUT, POLLOUT);
                // From here on nothing new is offered, so Flush alone must move the escaped bytes
                // still pending; if it did not, the poll below would run out of time.
                target = offered;
                blocked = true;
                break;
            }
        }
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, kWaitMs), 0);
        char buf[65536];
        ssize_t k = read(fd, buf, sizeof buf);
        ASSERT_GT(k, 0);
        for (ssize_t i = 0; i < k; ++i)
            intact = intact && buf[i] == wire_byte(received + size_t(i));
        received += size_t(k);
    }
    // Without this the test could pass on a connection that never filled up, leaving the
    // interesting case untried.
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(intact);
    EXPECT_EQ(received, wire_length(target));
    close(fd);
}

TEST(TelnetLine, NegotiationOnlyIsNotData) {
    auto line = Listen("0", true);
    ASSERT_TRUE(line);
    line->SetOutputs(true, true);
    int fd = Connect(line->Port());
    ASSERT_TRUE(line->WaitForCaller(kWaitMs));
    ReadFromPeer(fd, kOffers.size());
    // A subnegotiation that never ends is given up at its bound; what follows is data again.
    Send(fd, kAnswers + "\xff\xfa\x18" + std::string(200, '\0'));
    Send(fd, "k");
    // Of the 200 zero bytes 64 are swallowed by the open subnegotiation, so 136 and the "k"
    // arrive: 137 bytes.
    std::string got = ReadFromLine(*line, 200 - 64 + 1);
    EXPECT_EQ(got, std::string(200 - 64, '\0') + "k");
    close(fd);
}

// profile=auto on telnet: the type the client announces picks the profile, and the keys it
// types while the door waits for the type are kept; a client that says nothing gets the door's
// own bytes after the wait.
TEST(OpenLine, TelnetChoosesTheProfileByTheAnnouncedType) {
    const std::string ttype = "\xff\xfb\x18\xff\xfa\x18\x00"s, se = "\xff\xf0"s;
    struct {
        const char* what;
        std::string client;
        std::string door_gets, caller_gets, told;
    } cases[] = {
        {"xterm", kAnswers + ttype + "xterm" + se + "\xc3\xa9", "\x82", "\xe2\x96\xa0",
         "terminal xterm, profile vt-utf8"},
        {"ANSI", kAnswers + ttype + "ANSI" + se + "\xc3\xa9", "\xc3\xa9", "\xfe",
         "terminal ANSI, profile ansi-bbs"},
        {"nothing within the wait", kAnswers + "k", "k", "\xfe",
         "terminal not announced, profile ansi-bbs"},
    };
    for (const auto& c : cases) {
        int fd = -1;
        std::string error, told;
        auto line = OpenLine(
            "telnet:127.0.0.1:0", pc::host::TerminalProfile::kAuto, error,
            [&](const std::string& where) {
                fd = Connect(std::atoi(where.c_str() + where.rfind(':') + 1));
                Send(fd, c.client);
            },
            [&](const std::string& what) { told = what; });
        ASSERT_TRUE(line) << error;
        line->SetOutputs(true, true);
        EXPECT_EQ(told, c.told) << c.what;
        // Read as the frontend reads, a buffer's worth: a key kept whole, not a byte of it.
        uint8_t buf[64];
        size_t got = line->Read(buf, sizeof buf);
        for (int tries = 0; got == 0 && tries < 100 && LineReady(*line); ++tries)
            got = line->Read(buf, sizeof buf);
        EXPECT_EQ(ToString(buf, got), c.door_gets) << c.what;
        EXPECT_EQ(WriteStr(*line, "\xfe"), 1u);
        line->Flush();
        // The offers and answers first, then the door's byte as the profile has it.
        EXPECT_TRUE(PeerEndsWith(fd, c.caller_gets)) << c.what;
        close(fd);
    }
}

// A door reaching for a telnet: port with profile=auto waits for its caller in the machine's
// event loop, and the second it gives the client to name its terminal is on the machine's
// clock: on the manual clock the silent client's second passes without a second of real time,
// on the host's clock it takes one, and a client that answers ends the wait at once on both.
TEST(CallerWait, TheTelnetClientsSecondIsOnTheMachinesClock) {
    const std::string ttype = "\xff\xfb\x18\xff\xfa\x18\x00"s, se = "\xff\xf0"s;
    struct {
        const char* what;
        bool manual;
        std::string client;
        int64_t least_ms, most_ms;  // the wait on the machine's clock
        std::string caller_gets;    // 0xFE sent after the wait, as the profile has it
    } cases[] = {
        {"silent, manual clock", true, kAnswers, 1000, 1000, "\xfe"},
        {"xterm, manual clock", true, kAnswers + ttype + "xterm" + se, 0, 0, "\xe2\x96\xa0"},
        {"silent, host clock", false, kAnswers, 1000, 4000, "\xfe"},
        {"xterm, host clock", false, kAnswers + ttype + "xterm" + se, 0, 900, "\xe2\x96\xa0"},
    };
    for (const auto& c : cases) {
        int free = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(free, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        getsockname(free, reinterpret_cast<sockaddr*>(&a), &len);
        int port = ntohs(a.sin_port);
        close(free);

        pc::MachineConfig config = testpc::HeadlessConfig();
        if (!c.manual) config.clock = nullptr;
        config.com[1] = "telnet:127.0.0.1:" + std::to_string(port) + ",profile=auto";
        pc::Machine m(std::move(config));
        // The caller connects while the door waits, or before: either way it waits in the
        // host's queue until the program reaches for the port. An answer that must be there
        // when the door first looks (a virtual clock does not wait for it) is sent first.
        int fd = -1;
        auto call = [&] {
            for (int tries = 0; fd < 0 && tries < 500; ++tries) {
                fd = Connect(port);
                if (fd < 0) usleep(2000);
            }
            if (fd >= 0) Send(fd, c.client);
        };
        bool ahead = c.manual && c.most_ms == 0;
        if (ahead) call();
        std::thread caller([&] {
            if (!ahead) call();
        });
        int64_t before = m.clock().MonotonicNs();
        uint8_t msr = pc::InByte(0x3FE);  // the program's first access to COM1
        int64_t waited_ms = (m.clock().MonotonicNs() - before) / 1'000'000;
        caller.join();
        ASSERT_GE(fd, 0) << c.what;
        EXPECT_TRUE(msr & 0x80) << c.what << ": carrier once answered";
        EXPECT_GE(waited_ms, c.least_ms) << c.what;
        EXPECT_LE(waited_ms, c.most_ms) << c.what;
        pc::OutByte(0x3F8, 0xFE);
        m.DrainLines();
        EXPECT_TRUE(PeerEndsWith(fd, c.caller_gets)) << c.what;
        close(fd);
    }
}

TEST(OpenLine, Errors) {
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof a;
    getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));

    struct {
        std::string endpoint, error;
    } cases[] = {
        {"foo",
         "unknown endpoint 'foo' (expected stdio, fd:N, tty:DEVICE, listen:[ADDR:]PORT, "
         "telnet:[ADDR:]PORT or web:[ADDR:]PORT)"},
        {"web:99999", "'web:99999': bad port '99999' (expected a number from 0 to 65535)"},
        {"listen:99999", "'listen:99999': bad port '99999' (expected a number from 0 to 65535)"},
        {"telnet:", "'telnet:': bad port '' (expected a number from 0 to 65535)"},
        {"listen:1.2.3.4:x",
         "'listen:1.2.3.4:x': bad port 'x' (expected a number from 0 to 65535)"},
        {"listen::23", "'listen::23': empty address before the port"},
        {"listen:" + port, "'listen:" + port + "': cannot listen on 127.0.0.1 port " + port +
                               ": Address already in use"},
        {"fd:x1", "'fd:x1': bad descriptor number 'x1'"},
        {"fd:987654", "'fd:987654': descriptor 987654 is not open"},
        {"tty:", "'tty:': no device named"},
        {"tty:/nonexistent/ttyS0",
         "'tty:/nonexistent/ttyS0': cannot open '/nonexistent/ttyS0': No such file or directory"},
        {"tty:/dev/null", "'tty:/dev/null': '/dev/null' is not a terminal device"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(OpenLine(c.endpoint, error)) << c.endpoint;
        EXPECT_EQ(error, c.error);
    }
    close(busy);
}

}  // namespace
