// The web endpoint against a real TCP peer on loopback: its page and files over HTTP, the
// caller's line as a WebSocket, and what ends a call. The peer speaks the protocol byte for
// byte (tests/support/ws_client.h), so that it can send what no browser would.
#include "pc/host/line_web.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/ws_client.h"

namespace {

using pc::host::WebLine;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

const std::string kRoot = std::string(SPEEDGATE_SOURCE_DIR) + "/web/page";

class WebLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        line_ = WebLine::Open("127.0.0.1:0", error, kRoot);
        ASSERT_TRUE(line_) << error;
    }
    void TearDown() override {
        for (int fd : peers_) close(fd);
    }
    // The line's server runs (as the PC's poll drives it) until cond holds or 5 s pass; the
    // peer's socket is read meanwhile.
    bool Pump(const std::function<bool()>& cond, int peer = -1) {
        auto until = Clock::now() + std::chrono::seconds(5);
        while (!cond()) {
            if (Clock::now() > until) return false;
            pollfd p{line_->PollFd(), line_->PollEvents(), 0};
            poll(&p, 1, 2);
            line_->HostEvents(p.revents);
            line_->Inputs();
            if (peer >= 0) wsclient::ReadSome(peer, got_);
        }
        return true;
    }
    int Peer() {
        int fd = wsclient::Connect(line_->Port());
        if (fd >= 0) peers_.push_back(fd);
        return fd;
    }
    // An HTTP request's whole answer (the server closes or keeps the connection; either way
    // the answer is read to its end).
    std::string Http(const std::string& request) {
        int fd = Peer();
        wsclient::SendAll(fd, request);
        got_.clear();
        bool closed = false;
        Pump(
            [&] {
                if (!wsclient::ReadSome(fd, got_)) closed = true;
                size_t head = got_.find("\r\n\r\n");
                if (closed || head == std::string::npos) return closed;
                size_t cl = got_.find("content-length: ");
                if (cl == std::string::npos) cl = got_.find("Content-Length: ");
                if (cl == std::string::npos) return false;
                size_t len = std::stoul(got_.substr(cl + 16));
                return got_.size() >= head + 4 + len;
            },
            -1);
        return got_;
    }
    // A caller whose WebSocket is open: the handshake answered with 101 and the right accept.
    int Caller() {
        int fd = Peer();
        wsclient::SendAll(fd, wsclient::Handshake(line_->Port()));
        EXPECT_TRUE(line_->WaitForCaller(5000));
        got_.clear();
        EXPECT_TRUE(Pump([&] { return got_.find("\r\n\r\n") != std::string::npos; }, fd));
        EXPECT_EQ(got_.rfind("HTTP/1.1 101", 0), 0u) << got_;
        EXPECT_NE(got_.find(wsclient::kHandshakeAccept), std::string::npos) << got_;
        got_.erase(0, got_.find("\r\n\r\n") + 4);
        return fd;
    }
    // The next frame the server sends this peer.
    std::optional<wsclient::ServerFrame> NextFrame(int peer) {
        std::optional<wsclient::ServerFrame> f;
        Pump([&] { return (f = wsclient::TakeFrame(got_)).has_value(); }, peer);
        return f;
    }
    std::string ReadLine(size_t n) {
        std::string in;
        Pump([&] {
            uint8_t buf[4096];
            size_t k = line_->Read(buf, sizeof buf);
            in.append(reinterpret_cast<char*>(buf), k);
            return in.size() >= n;
        });
        return in;
    }
    bool Carrier() { return line_->Inputs().dcd; }

    std::unique_ptr<WebLine> line_;
    std::vector<int> peers_;
    std::string got_;
};

// The page and its files, and nothing else: no other path, no other method, nothing outside
// the folder.
TEST_F(WebLineTest, ServesThePageAndItsFilesOnly) {
    const struct {
        std::string request;
        const char* status;
        const char* body;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", "<script src=\"/speedgate.js\">"},
        {"GET /vendor/xterm.js HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", "Terminal"},
        {"GET /vendor/zmodem.js HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", "Zmodem"},
        {"GET /speedgate.js HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", "new WebSocket"},
        {"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", nullptr},
        {"GET /../page/index.html HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", nullptr},
        {"GET /vendor/../index.html HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", nullptr},
        {"GET /vendor/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", nullptr},
        {"GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", nullptr},
        {"GET /line HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", nullptr},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 404", nullptr},
    };
    for (const auto& c : cases) {
        std::string answer = Http(c.request);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.request << answer.substr(0, 200);
        if (c.body) {
            EXPECT_NE(answer.find(c.body), std::string::npos) << c.request;
            EXPECT_NE(answer.find("nosniff"), std::string::npos) << c.request;
        }
    }
    EXPECT_FALSE(Carrier());
}

// A WebSocket anywhere but /line, or from another site's page, is no caller.
TEST_F(WebLineTest, OnlyTheLinePathFromThePageOwnOriginConnects) {
    int port = line_->Port();
    const std::string refused[] = {
        wsclient::Handshake(port, "/"),
        wsclient::Handshake(port, "/line/x"),
        wsclient::Handshake(port, "/line", "http://elsewhere.example"),
        wsclient::Handshake(port, "/line", "http://127.0.0.1:" + std::to_string(port + 1)),
        // A request answered with a close ends the connection: what follows it is not read.
        "GET / HTTP/1.0\r\n\r\n" + wsclient::Handshake(port),
    };
    for (const std::string& request : refused) {
        int fd = Peer();
        wsclient::SendAll(fd, request);
        got_.clear();
        bool closed = false;
        Pump([&] { return closed = !wsclient::ReadSome(fd, got_); });
        EXPECT_TRUE(closed) << request;
        EXPECT_EQ(got_.find("HTTP/1.1 101"), std::string::npos) << request << got_;
        EXPECT_FALSE(Carrier()) << request;
    }
    // The page's own origin is the caller.
    int fd = Peer();
    wsclient::SendAll(
        fd, wsclient::Handshake(port, "/line", "http://127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(line_->WaitForCaller(5000));
    EXPECT_TRUE(Carrier());
}

TEST_F(WebLineTest, BytesBothWaysAndTheHangUp) {
    int fd = Caller();
    EXPECT_TRUE(Carrier());
    // Keys in two messages, one of them in two fragments, come as one stream.
    wsclient::SendAll(fd, wsclient::Binary("\x1b[B"s) +
                              wsclient::Frame({wsclient::kBinary, "ab", false}) +
                              wsclient::Frame({wsclient::kPing, "p"}) +
                              wsclient::Frame({wsclient::kContinuation, "c\xff\0"s}));
    EXPECT_EQ(ReadLine(8), "\x1b[Babc\xff\0"s);
    // A ping is answered, the keys around it untouched.
    auto pong = NextFrame(fd);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, wsclient::kPong);
    EXPECT_EQ(pong->payload, "p");
    // The door's bytes, every value, in binary messages.
    std::string all;
    for (int i = 0; i < 256 * 200; ++i) all += char(i);
    size_t sent = 0;
    std::string received;
    ASSERT_TRUE(Pump(
        [&] {
            if (sent < all.size())
                sent += line_->Write(reinterpret_cast<const uint8_t*>(all.data()) + sent,
                                     all.size() - sent);
            while (auto f = wsclient::TakeFrame(got_)) {
                EXPECT_EQ(f->opcode, wsclient::kBinary);
                received += f->payload;
            }
            return received.size() == all.size();
        },
        fd));
    EXPECT_EQ(received, all);
    // DTR dropped: what was sent goes first, then the close, and the carrier is gone.
    line_->Write(reinterpret_cast<const uint8_t*>("bye"), 3);
    line_->SetOutputs(false, true);
    EXPECT_FALSE(Carrier());
    auto last = NextFrame(fd);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->payload, "bye");
    auto close = NextFrame(fd);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, wsclient::kClose);
    EXPECT_EQ(close->CloseCode(), 1000);
    EXPECT_EQ(close->CloseReason(), "This call has ended.");
    EXPECT_TRUE(line_->Flush());
}

// The caller goes: a close of its own (a tab closed says 1001), or the connection simply
// dropped. Either is the end of the carrier, and the line then discards what it is given.
TEST_F(WebLineTest, TheCallerGoing) {
    for (bool clean : {true, false}) {
        int fd = Caller();
        ASSERT_TRUE(Carrier());
        if (clean) {
            wsclient::SendAll(fd, wsclient::CloseFrame(1001));
        } else {
            ::shutdown(fd, SHUT_RDWR);
        }
        EXPECT_TRUE(Pump([&] { return !Carrier(); }, fd)) << clean;
        EXPECT_EQ(line_->CloseCode(), clean ? 1001 : 1006);
        EXPECT_EQ(line_->Write(reinterpret_cast<const uint8_t*>("x"), 1), 1u);
        EXPECT_TRUE(line_->Flush());
        EXPECT_TRUE(line_->TakeNextCaller());
    }
}

// One caller at a time: a second is told why, and the first keeps the line.
TEST_F(WebLineTest, ASecondCallerIsRefused) {
    int first = Caller();
    int second = Peer();
    wsclient::SendAll(second, wsclient::Handshake(line_->Port()));
    std::string second_got;
    std::optional<wsclient::ServerFrame> close;
    ASSERT_TRUE(Pump([&] {
        wsclient::ReadSome(second, second_got);
        size_t head = second_got.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        std::string rest = second_got.substr(head + 4);
        return (close = wsclient::TakeFrame(rest)).has_value();
    }));
    EXPECT_EQ(close->opcode, wsclient::kClose);
    EXPECT_EQ(close->CloseCode(), 1013);
    EXPECT_EQ(close->CloseReason(), "Another caller is on this line. Try again later.");
    EXPECT_TRUE(Carrier());
    wsclient::SendAll(first, wsclient::Binary("k"));
    EXPECT_EQ(ReadLine(1), "k");
}

// Bad input from the caller closes the connection with the code that says why, and the call
// ends as a carrier loss.
TEST_F(WebLineTest, BadFramesEndTheCall) {
    using wsclient::FrameSpec;
    const std::string big(40000, 'x');
    const struct {
        const char* what;
        std::string bytes;
        uint16_t code;
    } cases[] = {
        {"a text message", wsclient::Frame({wsclient::kText, "hi"}), 1003},
        {"a frame over 64 KB, by its header",
         wsclient::Frame({wsclient::kBinary, "abc", true, true, 0, 65537}), 1009},
        {"a message over 64 KB in two frames",
         wsclient::Frame({wsclient::kBinary, big, false}) +
             wsclient::Frame({wsclient::kContinuation, big}),
         1009},
        {"a reserved bit", wsclient::Frame({wsclient::kBinary, "k", true, true, 0x40}), 1002},
        {"an unknown opcode", wsclient::Frame({0x3, "k"}), 1002},
        {"an unmasked frame", wsclient::Frame({wsclient::kBinary, "k", true, false}), 1002},
        // A control frame that breaks the rules is refused by the frame reader itself, whose
        // close says no code.
        {"a control frame over 125 bytes",
         wsclient::Frame({wsclient::kPing, std::string(126, 'p')}), 0},
        {"a fragmented control frame", wsclient::Frame({wsclient::kPing, "p", false}), 0},
        {"a continuation with nothing to continue", wsclient::Frame({wsclient::kContinuation, "k"}),
         1002},
    };
    for (const auto& c : cases) {
        int fd = Caller();
        ASSERT_TRUE(Carrier()) << c.what;
        wsclient::SendAll(fd, c.bytes);
        std::optional<wsclient::ServerFrame> close;
        bool ended = Pump(
            [&] {
                while (auto f = wsclient::TakeFrame(got_))
                    if (f->opcode == wsclient::kClose) close = f;
                return close.has_value() && !Carrier();
            },
            fd);
        EXPECT_TRUE(ended) << c.what;
        ASSERT_TRUE(close) << c.what;
        EXPECT_EQ(close->CloseCode(), c.code) << c.what;
        // Nothing of a bad frame reached the door.
        uint8_t buf[16];
        EXPECT_EQ(line_->Read(buf, sizeof buf), 0u) << c.what;
        ::close(fd);
        EXPECT_TRUE(Pump([&] { return line_->TakeNextCaller(); })) << c.what;
    }
}

}  // namespace
