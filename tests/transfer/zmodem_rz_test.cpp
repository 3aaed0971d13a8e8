// The sender against a real receiver: Debian's rz at the far end of a socket pair, the door's
// side through the UART driver, the PC's UART model and the host line, on the host's clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comm/port_ops.h"
#include "comm/utility.h"
#include "door/units.h"
#include "io/output.h"
#include "pc/host/line_socket.h"
#include "pc/host/memory_line.h"
#include "pc/machine.h"
#include "support/door_fixture.h"
#include "support/test_pc.h"
#include "transfer/port_on_socket.h"
#include "transfer/rz_peer.h"
#include "transfer/zmodem.h"

namespace {

namespace fs = std::filesystem;

// 2024-05-06 07:08:10 UTC: an even second, as a DOS time keeps it.
constexpr time_t kFileTime = 1714979290;

class SendToRz : public PortOnSocket {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        send_ = dir_.path() + "/send";
        recv_ = dir_.path() + "/recv";
        fs::create_directories(send_);
        fs::create_directories(recv_);
        pc::MachineConfig c = testpc::HeadlessConfig();
        c.clock.reset();  // the host's clock
        ASSERT_NO_FATAL_FAILURE(OpenPort(std::move(c)));
        PortSetDTR(port_, true);
        PortSetRTS(port_, true);
    }
    void TearDown() override {
        if (HasFailure() || getenv("SPEEDGATE_RZ_VERBOSE"))
            std::cerr << "rz said:\n" << testpc::ReadFile(recv_ + ".log");
        ClosePort();
    }
    std::string MakeFile(const std::string& name, const std::string& bytes) {
        std::string path = send_ + "/" + name;
        testpc::WriteFile(path, bytes.data(), bytes.size());
        timeval tv[2] = {{kFileTime, 0}, {kFileTime, 0}};
        utimes(path.c_str(), tv);
        return path;
    }
    // One session for the mask with rz and its options at the far end; PortStatus after it.
    uint16_t Send(const std::string& mask, const std::vector<std::string>& rz_options = {}) {
        std::vector<std::string> options = rz_options;
        if (getenv("SPEEDGATE_RZ_VERBOSE")) options.push_back("-vv");
        pid_t rz = rzpeer::StartRz(recv_, sv_[0], options);
        ZmodemHandle z = nullptr;
        ZmodemCreate(z, port_, 0);
        EXPECT_EQ(PortStatus, 0);
        SetFileMask(AsProtocol(z), mask);
        ZmodemSendFiles(z);
        uint16_t status = PortStatus;
        errors_ = TransferErrors(AsProtocol(z));
        ZmodemDestroy(z);
        rz_exit_ = rzpeer::WaitRz(rz, GiveTimeSlice);
        return status;
    }
    void ExpectArrived(const std::string& name, const std::string& bytes) {
        std::string got = testpc::ReadFile(recv_ + "/" + name);
        EXPECT_EQ(got.size(), bytes.size()) << name;
        EXPECT_TRUE(got == bytes) << name << " differs";
        EXPECT_EQ(rzpeer::MTime(recv_ + "/" + name), kFileTime) << name;
    }

    testpc::TempDir dir_;
    std::string send_, recv_;
    int rz_exit_ = -1;
    uint16_t errors_ = 0;
};

struct RzCase {
    const char* what;
    std::vector<std::string> options;
    std::vector<size_t> sizes;
    bool expect_errors;
};

void PrintTo(const RzCase& c, std::ostream* os) {
    *os << c.what;
}

class SendToRzWith : public SendToRz, public ::testing::WithParamInterface<RzCase> {};

// Every file of the mask arrives whole with its name, size and date, whatever the receiver
// asks for: escaped controls, a window, spoilt CRCs that make it ask for the data again.
TEST_P(SendToRzWith, EveryFileArrivesWhole) {
    const RzCase& c = GetParam();
    std::vector<std::string> contents;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        contents.push_back(rzpeer::RandomBytes(c.sizes[i], unsigned(i + 7)));
        MakeFile("file" + std::to_string(i) + ".bin", contents.back());
    }
    EXPECT_EQ(Send(send_ + "/*.bin", c.options), 0);
    EXPECT_EQ(rz_exit_, 0);
    for (size_t i = 0; i < c.sizes.size(); ++i)
        ExpectArrived("file" + std::to_string(i) + ".bin", contents[i]);
    if (c.expect_errors) {
        EXPECT_GT(errors_, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Receivers, SendToRzWith,
                         ::testing::Values(RzCase{"plain", {}, {200000}, false},
                                           RzCase{"mask", {}, {0, 1024, 1025, 70000}, false},
                                           RzCase{"escaped", {"-e"}, {100000}, false},
                                           RzCase{"window", {"-w", "4096"}, {50000}, false},
                                           RzCase{"small_window", {"-w", "1024"}, {9000}, false},
                                           RzCase{"buffer_256", {"-w", "256"}, {9000}, false},
                                           RzCase{"buffer_100", {"-w", "100"}, {5000}, false},
                                           RzCase{"errors", {"--errors", "20000"}, {150000}, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// A receiver that protects its existing file skips it; the session goes on and ends well.
TEST_F(SendToRz, ProtectedFileIsSkipped) {
    std::string a = rzpeer::RandomBytes(5000, 1), b = rzpeer::RandomBytes(3000, 2);
    MakeFile("a.bin", a);
    MakeFile("b.bin", b);
    testpc::WriteFile(recv_ + "/a.bin", "old", 3);
    EXPECT_EQ(Send(send_ + "/*.bin", {"-p"}), 0);
    EXPECT_EQ(testpc::ReadFile(recv_ + "/a.bin"), "old");
    ExpectArrived("b.bin", b);
}

// A file's date reaches the receiver as the same moment whatever the host's time zone, on a
// winter's and a summer's day alike: the date DOS gives the door is local, and the door sends
// it as UTC by the time zone that the PC hands DOS from the host's.
TEST_F(SendToRz, FileDatesAreRightInTheHostsTimeZone) {
    const time_t winter = 1705316400, summer = 1719828000;  // 2024-01-15 and 2024-07-01
    for (const char* tz : {"Europe/Berlin", "America/New_York"}) {
        ClosePort();
        setenv("TZ", tz, 1);  // the host's, which its file dates are local to
        tzset();
        pc::MachineConfig c = testpc::HeadlessConfig();
        c.clock.reset();
        c.environment = {std::string("TZ=") + tz};
        ASSERT_NO_FATAL_FAILURE(OpenPort(std::move(c)));
        PortSetDTR(port_, true);
        PortSetRTS(port_, true);
        fs::remove_all(recv_);
        fs::create_directories(recv_);
        for (auto [name, when] :
             {std::pair{"winter.bin", winter}, std::pair{"summer.bin", summer}}) {
            std::string path = MakeFile(name, rzpeer::RandomBytes(2000, 3));
            timeval tv[2] = {{when, 0}, {when, 0}};
            utimes(path.c_str(), tv);
        }
        EXPECT_EQ(Send(send_ + "/*.bin"), 0) << tz;
        EXPECT_EQ(rz_exit_, 0) << tz;
        EXPECT_EQ(rzpeer::MTime(recv_ + "/winter.bin"), winter) << tz;
        EXPECT_EQ(rzpeer::MTime(recv_ + "/summer.bin"), summer) << tz;
    }
    setenv("TZ", "UTC0", 1);
    tzset();
}

// A mask that matches nothing still opens and closes the session with the receiver.
TEST_F(SendToRz, MaskWithoutAFileClosesTheSession) {
    for (std::string mask : {"/*.zip", "/nodir/*.zip"}) {
        EXPECT_EQ(Send(send_ + mask), transfer_status::kNoFiles) << mask;
        EXPECT_EQ(rz_exit_, 0) << mask;
    }
}

// Host names longer than DOS's 8.3, by their own name and through a wildcard.
TEST_F(SendToRz, LongHostNamesByNameAndByMask) {
    std::string name = "a_name_longer_than_eight_dot_three.dat";
    std::string bytes = rzpeer::RandomBytes(4321, 9);
    MakeFile(name, bytes);
    EXPECT_EQ(Send(send_ + "/" + name), 0);
    ExpectArrived(name, bytes);
    fs::remove(recv_ + "/" + name);
    EXPECT_EQ(Send(send_ + "/*.dat"), 0);
    ExpectArrived(name, bytes);
}

// A file whose directory and name pass the 79 characters of a name is left out, said in the
// log hook with the whole name; the files around it arrive and the session ends well.
TEST_F(SendToRz, AFileThatDoesNotOpenIsLeftOut) {
    std::string a = rzpeer::RandomBytes(3000, 3), c = rzpeer::RandomBytes(2000, 4);
    MakeFile("a.bin", a);
    std::string long_name = "b_" + std::string(80, 'x') + ".bin";
    MakeFile(long_name, "not sent");
    MakeFile("c.bin", c);
    static std::vector<std::string> left_out;
    left_out.clear();
    pid_t rz = rzpeer::StartRz(recv_, sv_[0], {});
    ZmodemHandle z = nullptr;
    ZmodemCreate(z, port_, 0);
    (*AsProtocol(z))->LogHook = [](ProtocolHandle h, uint8_t code) {
        if (code == transfer_log::kNotOpened) left_out.push_back(std::string((*h)->wholeName));
    };
    SetFileMask(AsProtocol(z), send_ + "/*.bin");
    ZmodemSendFiles(z);
    EXPECT_EQ(PortStatus, 0);
    ZmodemDestroy(z);
    EXPECT_EQ(rzpeer::WaitRz(rz, GiveTimeSlice), 0);
    ExpectArrived("a.bin", a);
    ExpectArrived("c.bin", c);
    EXPECT_FALSE(fs::exists(recv_ + "/" + long_name));
    EXPECT_EQ(left_out, std::vector<std::string>{send_ + "\\" + long_name});
}

// A receiver that announces a small buffer in its ZRINIT: rz behind a relay that writes the
// size into rz's ZRINIT headers (and their CRC). The file still goes in 1024-byte subpackets,
// each ending in ZCRCW and waiting for the receiver's ZACK, and arrives whole.
class SmallBufferRelay {
  public:
    SmallBufferRelay(int door_fd, int rz_fd, uint16_t size)
        : door_(door_fd), rz_(rz_fd), size_(size) {
        thread_ = std::thread([this] { Run(); });
    }
    ~SmallBufferRelay() {
        stop_ = true;
        thread_.join();
    }
    // What went from the door to the receiver.
    std::string ToReceiver() const { return to_rz_; }

  private:
    static void WriteAll(int fd, const std::string& s) {
        for (size_t off = 0; off < s.size();) {
            ssize_t w = write(fd, s.data() + off, s.size() - off);
            if (w > 0) off += size_t(w);
        }
    }
    // rz's output up to where a ZRINIT header may still be arriving, with the size written in.
    std::string Rewrite() {
        std::string out;
        for (;;) {
            size_t at = from_rz_.find(
                "\x18"
                "B01");
            if (at == std::string::npos) {
                // A ZDLE among the last three bytes may begin one.
                size_t zdle = from_rz_.rfind('\x18');
                if (zdle == std::string::npos || from_rz_.size() - zdle > 3) zdle = from_rz_.size();
                out += from_rz_.substr(0, zdle);
                from_rz_.erase(0, zdle);
                return out;
            }
            // ZDLE, "B", then type, four data bytes and the CRC as fourteen hex digits.
            if (from_rz_.size() < at + 16) {
                out += from_rz_.substr(0, at);
                from_rz_.erase(0, at);
                return out;
            }
            uint8_t bytes[5] = {1, uint8_t(size_), uint8_t(size_ >> 8), 0, 0};
            for (int i = 3; i < 5; ++i)
                bytes[i] =
                    uint8_t(std::stoi(from_rz_.substr(at + 2 + 2 * size_t(i), 2), nullptr, 16));
            uint16_t crc = 0;
            for (uint8_t b : bytes) crc = Crc16Update(b, crc);
            crc = Crc16Update(0, Crc16Update(0, crc));
            char hex[15];
            snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2],
                     bytes[3], bytes[4], crc >> 8, crc & 0xFF);
            out += from_rz_.substr(0, at + 2) + hex;
            from_rz_.erase(0, at + 16);
        }
    }
    void Run() {
        char buf[8192];
        while (!stop_) {
            pollfd p[2] = {{door_, POLLIN, 0}, {rz_, POLLIN, 0}};
            if (poll(p, 2, 10) <= 0) continue;
            if (p[0].revents & POLLIN) {
                ssize_t n = read(door_, buf, sizeof buf);
                if (n <= 0) break;
                to_rz_.append(buf, size_t(n));
                WriteAll(rz_, std::string(buf, size_t(n)));
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = read(rz_, buf, sizeof buf);
                if (n <= 0) break;
                from_rz_.append(buf, size_t(n));
                WriteAll(door_, Rewrite());
            }
        }
    }
    int door_, rz_;
    uint16_t size_;
    std::string to_rz_, from_rz_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(SendToRz, ASmallReceiverBufferGetsTheFileWhole) {
    for (uint16_t size : {100, 256}) {
        std::string bytes = rzpeer::RandomBytes(9000, size);
        MakeFile("small.bin", bytes);
        fs::remove(recv_ + "/small.bin");
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        std::string sent;
        {
            SmallBufferRelay relay(sv_[0], pair[0], size);
            pid_t rz = rzpeer::StartRz(recv_, pair[1], {});
            ZmodemHandle z = nullptr;
            ZmodemCreate(z, port_, 0);
            SetFileMask(AsProtocol(z), send_ + "/small.bin");
            ZmodemSendFiles(z);
            EXPECT_EQ(PortStatus, 0) << size;
            ZmodemDestroy(z);
            EXPECT_EQ(rzpeer::WaitRz(rz, GiveTimeSlice), 0) << size;
            sent = relay.ToReceiver();
        }
        close(pair[0]);
        close(pair[1]);
        ExpectArrived("small.bin", bytes);
        // ZDLE "k" ends a ZCRCW subpacket (a ZDLE in the data goes as ZDLE "X"): the file
        // information, then eight of the nine data subpackets, the last ending in ZCRCE.
        size_t zcrcw = 0;
        for (size_t at = sent.find("\x18k"); at != std::string::npos;
             at = sent.find("\x18k", at + 1))
            ++zcrcw;
        EXPECT_EQ(zcrcw, 1u + 8u) << size;
    }
}

// A noisy line: the PC's in-memory line flips bits both ways, and the bridge to rz drops a
// byte now and then. The receiver asks for the data again and again; the file still arrives
// whole. The bridge runs in the session's idle hook, before every step.
struct NoisyBridge {
    pc::host::MemoryLinePeer* peer = nullptr;
    int fd = -1;
    std::string to_line;
    std::mt19937 drops{5};
    static NoisyBridge* current;

    static void Pump(ProtocolHandle) { current->Turn(); }
    void Turn() {
        std::string out = peer->Take();
        for (char c : out) {
            if (drops() % 30000 == 0) continue;  // a byte lost on the way
            while (write(fd, &c, 1) != 1) {
            }
        }
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) to_line.append(buf, size_t(n));
        if (!to_line.empty()) to_line.erase(0, peer->Send(to_line));
    }
};
NoisyBridge* NoisyBridge::current = nullptr;

TEST(SendToRzOnANoisyLine, FileArrivesWholeThroughRepeats) {
    setenv("TZ", "UTC0", 1);
    tzset();
    testpc::TempDir dir;
    std::string recv = dir.path() + "/recv";
    fs::create_directories(recv);
    std::string bytes = rzpeer::RandomBytes(120000, 11);
    testpc::WriteFile(dir.path() + "/noisy.bin", bytes.data(), bytes.size());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    pc::host::MemoryLineOptions o;
    o.noise_rate = 2e-6;
    o.paced = false;
    o.capacity = 16384;
    auto pair = pc::host::MakeMemoryLinePair(o);
    pc::host::MemoryLinePeer peer = pair.peer;
    pc::MachineConfig c = testpc::HeadlessConfig();
    c.clock.reset();
    c.com_lines[1] = std::move(pair.line);
    auto machine = std::make_unique<pc::Machine>(std::move(c));
    StartUnits();
    PortHandle port = nullptr;
    PortOpen(port, 0, 8192, 8192);
    ASSERT_EQ(PortStatus, 0);
    PortSetDTR(port, true);
    PortSetRTS(port, true);
    peer.SetCarrier(true);
    NoisyBridge bridge{&peer, sv[1]};
    NoisyBridge::current = &bridge;
    pid_t rz = rzpeer::StartRz(recv, sv[0], {});
    ZmodemHandle z = nullptr;
    ZmodemCreate(z, port, 0);
    (*AsProtocol(z))->IdleHook = NoisyBridge::Pump;
    SetFileMask(AsProtocol(z), "noisy.bin");
    ZmodemSendFiles(z);
    uint16_t status = PortStatus;
    uint16_t errors = TransferErrors(AsProtocol(z));
    ZmodemDestroy(z);
    int rz_exit = rzpeer::WaitRz(rz, [&] {
        GiveTimeSlice();
        bridge.Turn();
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rz_exit, 0);
    EXPECT_GT(errors, 0);
    EXPECT_TRUE(testpc::ReadFile(recv + "/noisy.bin") == bytes);
    PortClose(port);
    machine.reset();
    close(sv[0]);
    close(sv[1]);
}

// One session on a machine whose COM1 is already wired; rz on rz_fd. The file, its
// arrival and the receiver's end are checked.
void SessionOnLine(pc::MachineConfig c, int rz_fd, const std::string& dir,
                   const std::vector<std::string>& rz_options = {}) {
    setenv("TZ", "UTC0", 1);
    tzset();
    std::string recv = dir + "/recv";
    fs::create_directories(recv);
    // Every byte value, IAC and CR NUL and CR LF among them, and random data.
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += char(i);
    bytes += "\r\n\r" + std::string(1, '\0') + "\xff\xff\r";
    bytes += rzpeer::RandomBytes(150000, 21);
    testpc::WriteFile(dir + "/line.bin", bytes.data(), bytes.size());
    auto machine = std::make_unique<pc::Machine>(std::move(c));
    StartUnits();
    PortHandle port = nullptr;
    PortOpen(port, 0, 8192, 8192);
    ASSERT_EQ(PortStatus, 0);
    PortSetDTR(port, true);
    PortSetRTS(port, true);
    std::vector<std::string> options = rz_options;
    if (getenv("SPEEDGATE_RZ_VERBOSE")) options.push_back("-vv");
    pid_t rz = rzpeer::StartRz(recv, rz_fd, options);
    ZmodemHandle z = nullptr;
    ZmodemCreate(z, port, 0);
    SetFileMask(AsProtocol(z), dir + "/line.bin");
    ZmodemSendFiles(z);
    EXPECT_EQ(PortStatus, 0);
    ZmodemDestroy(z);
    EXPECT_EQ(rzpeer::WaitRz(rz, GiveTimeSlice), 0);
    EXPECT_TRUE(testpc::ReadFile(recv + "/line.bin") == bytes);
    if (::testing::Test::HasFailure()) std::cerr << "rz said:\n" << testpc::ReadFile(recv + ".log");
    PortClose(port);
}

// A pseudo-terminal: rz on its terminal side (which it puts in raw mode), the PC on the
// master.
TEST(SendToRzOnAPty, FileArrivesWhole) {
    testpc::TempDir dir;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pc::MachineConfig c = testpc::HeadlessConfig();
    c.clock.reset();
    c.com[1] = "fd:" + std::to_string(master);
    SessionOnLine(std::move(c), slave, dir.path(), {"-e"});
    close(master);
    close(slave);
}

// A terminal profile on the line translates the caller's bytes, but not a session's: the
// transfer framework tells the line when the session starts and ends, so every byte value
// reaches rz as sent.
TEST(SendToRzOnAPty, ThroughATerminalProfile) {
    testpc::TempDir dir;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pc::MachineConfig c = testpc::HeadlessConfig();
    c.clock.reset();
    c.com[1] = "fd:" + std::to_string(master) + ",profile=vt-utf8";
    SessionOnLine(std::move(c), slave, dir.path(), {"-e"});
    close(master);
    close(slave);
}

// The telnet endpoint: a small telnet client at the far end agrees to binary both ways and
// passes the bytes to rz, IAC undoubled one way and doubled the other.
TEST(SendToRzThroughTelnet, FileArrivesWhole) {
    testpc::TempDir dir;
    std::string error;
    auto line = pc::host::ListenLine::Open("0", true, error);
    ASSERT_TRUE(line) << error;
    int port = line->Port();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::atomic<bool> stop{false};
    std::thread client([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        using namespace std::string_literals;
        const std::string answers = "\xff\xfd\x01\xff\xfd\x03\xff\xfb\x03\xff\xfd\x00\xff\xfb\x00"s;
        (void)!write(fd, answers.data(), answers.size());
        enum { kData, kIac, kOption, kSb, kSbIac } state = kData;
        char buf[8192];
        while (!stop) {
            pollfd p[2] = {{fd, POLLIN, 0}, {sv[1], POLLIN, 0}};
            if (poll(p, 2, 20) <= 0) continue;
            if (p[0].revents & (POLLIN | POLLHUP)) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                std::string data;
                for (ssize_t i = 0; i < n; ++i) {
                    uint8_t b = uint8_t(buf[i]);
                    switch (state) {
                        case kData:
                            if (b == 0xFF)
                                state = kIac;
                            else
                                data += char(b);
                            break;
                        case kIac:
                            if (b == 0xFF)
                                data += char(b), state = kData;
                            else if (b >= 251)
                                state = kOption;
                            else if (b == 250)
                                state = kSb;
                            else
                                state = kData;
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
                for (size_t off = 0; off < data.size();) {
                    ssize_t w = write(sv[1], data.data() + off, data.size() - off);
                    if (w > 0) off += size_t(w);
                }
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = read(sv[1], buf, sizeof buf);
                if (n <= 0) break;
                std::string out;
                for (ssize_t i = 0; i < n; ++i) {
                    out += buf[i];
                    if (uint8_t(buf[i]) == 0xFF) out += buf[i];
                }
                for (size_t off = 0; off < out.size();) {
                    ssize_t w = write(fd, out.data() + off, out.size() - off);
                    if (w > 0) off += size_t(w);
                }
            }
        }
        close(fd);
    });
    ASSERT_TRUE(line->WaitForCaller(10000));
    pc::MachineConfig c = testpc::HeadlessConfig();
    c.clock.reset();
    c.com_lines[1] = std::move(line);
    SessionOnLine(std::move(c), sv[0], dir.path());
    stop = true;
    client.join();
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
