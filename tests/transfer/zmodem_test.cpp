// The sender's exact cases against a scripted receiver: the test holds the far end of a
// socket pair, writes the receiver's frames and reads what the sender put on the line. The
// clock is a manual one that moves a tick whenever the machine waits, so time-outs of a
// minute pass in a moment without changing how the sender waits.
#include "transfer/zmodem.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/port_ops.h"
#include "comm/timer.h"
#include "comm/utility.h"
#include "door/units.h"
#include "io/output.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "support/door_fixture.h"
#include "support/test_pc.h"
#include "transfer/port_on_socket.h"

namespace {

using namespace zmodem;

std::string Hex(uint8_t b) {
    const char* d = "0123456789abcdef";
    return {d[b >> 4], d[b & 15]};
}

// A hex header as a receiver sends it.
std::string HexHeader(uint8_t type, uint32_t pos = 0, uint8_t f0 = 0) {
    uint8_t b[5] = {type, uint8_t(pos), uint8_t(pos >> 8), uint8_t(pos >> 16),
                    uint8_t((pos >> 24) | f0)};
    uint16_t crc = 0;
    std::string s =
        "**\x18"
        "B";
    for (uint8_t x : b) {
        crc = Crc16Update(x, crc);
        s += Hex(x);
    }
    crc = Crc16Update(0, Crc16Update(0, crc));
    s += Hex(uint8_t(crc >> 8)) + Hex(uint8_t(crc)) + "\r\x8a\x11";
    return s;
}

std::string Escaped(uint8_t b) {
    if (b == 0x18 || b == 0x10 || b == 0x11 || b == 0x13 || b == 0x90 || b == 0x91 || b == 0x93)
        return {char(0x18), char(b ^ 0x40)};
    return std::string(1, char(b));
}

// A binary header with CRC-16 ("A") or CRC-32 ("C").
std::string BinHeader(uint8_t type, uint32_t pos, bool crc32) {
    uint8_t b[5] = {type, uint8_t(pos), uint8_t(pos >> 8), uint8_t(pos >> 16), uint8_t(pos >> 24)};
    std::string s = std::string("*\x18") + (crc32 ? "C" : "A");
    uint32_t crc = crc32 ? 0xFFFFFFFF : 0;
    for (uint8_t x : b) {
        crc = crc32 ? Crc32Update(x, crc) : Crc16Update(x, uint16_t(crc));
        s += Escaped(x);
    }
    if (crc32) {
        crc = ~crc;
        for (int i = 0; i < 4; ++i) s += Escaped(uint8_t(crc >> (8 * i)));
    } else {
        uint16_t c = Crc16Update(0, Crc16Update(0, uint16_t(crc)));
        s += Escaped(uint8_t(c >> 8)) + Escaped(uint8_t(c));
    }
    return s;
}

// What the sender put on the line, cut into frames: headers (hex or binary, their type
// and position) and data subpackets (their frame end, unescaped bytes and whether their
// CRC holds).
struct Frame {
    char kind;  // 'H' hex header, 'A'/'C' binary header, 'D' data subpacket
    uint8_t type = 0;
    uint32_t pos = 0;
    uint8_t end = 0;
    std::string data;
    bool crc_ok = false;
};

struct Scanner {
    bool crc32 = true;
    std::vector<Frame> frames;
    std::string raw;

    static uint32_t Pos(const uint8_t* b) {
        return uint32_t(b[1]) | uint32_t(b[2]) << 8 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 24;
    }
    // Unescapes one byte at i; sets end for a frame-end letter.
    static bool Take(const std::string& s, size_t& i, uint8_t& out, uint8_t& end) {
        end = 0;
        if (i >= s.size()) return false;
        uint8_t c = uint8_t(s[i++]);
        if (c != 0x18) {
            out = c;
            return true;
        }
        if (i >= s.size()) return false;
        c = uint8_t(s[i++]);
        if (c >= 'h' && c <= 'k') {
            end = c;
            out = c;
        } else if (c == 'l') {
            out = 0x7F;
        } else if (c == 'm') {
            out = 0xFF;
        } else {
            out = uint8_t(c ^ 0x40);
        }
        return true;
    }
    void Scan(const std::string& s) {
        raw += s;
        frames.clear();
        bool data_follows = false;
        bool data_crc32 = crc32;
        for (size_t i = 0; i < raw.size();) {
            if (data_follows) {
                Frame f{'D'};
                uint8_t b = 0, end = 0;
                uint32_t crc = data_crc32 ? 0xFFFFFFFF : 0;
                // A subpacket cut short by a flushed ring runs into the next header.
                auto header_next = [&] {
                    return data_crc32 && raw.compare(i, 3,
                                                     "*\x18"
                                                     "C") == 0;
                };
                while (!header_next() && Take(raw, i, b, end) && !end) {
                    f.data += char(b);
                    crc = data_crc32 ? Crc32Update(b, crc) : Crc16Update(b, uint16_t(crc));
                }
                if (header_next()) {
                    data_follows = false;
                    continue;
                }
                if (!end) return;
                crc = data_crc32 ? Crc32Update(end, crc) : Crc16Update(end, uint16_t(crc));
                int n = data_crc32 ? 4 : 2;
                for (int k = 0; k < n; ++k) {
                    uint8_t e2 = 0;
                    if (!Take(raw, i, b, e2)) return;
                    crc = data_crc32 ? Crc32Update(b, crc) : Crc16Update(b, uint16_t(crc));
                }
                f.crc_ok = data_crc32 ? crc == 0xDEBB20E3
                                      : Crc16Update(0, Crc16Update(0, uint16_t(crc))) == 0;
                f.end = end;
                frames.push_back(f);
                data_follows = end == 'i' || end == 'j';
                continue;
            }
            if (raw.compare(i, 4,
                            "**\x18"
                            "B") == 0) {
                uint8_t b[7];
                for (int k = 0; k < 7; ++k)
                    b[k] = uint8_t(std::stoi(raw.substr(i + 4 + 2 * size_t(k), 2), nullptr, 16));
                frames.push_back({'H', b[0], Pos(b)});
                i += 18;
                continue;
            }
            if (raw.compare(i, 2, "*\x18") == 0 && i + 2 < raw.size() &&
                (raw[i + 2] == 'A' || raw[i + 2] == 'C')) {
                bool c32 = raw[i + 2] == 'C';
                i += 3;
                uint8_t b[9], end = 0;
                int n = c32 ? 9 : 7;
                for (int k = 0; k < n; ++k)
                    if (!Take(raw, i, b[k], end)) return;
                frames.push_back({c32 ? 'C' : 'A', b[0], Pos(b)});
                data_crc32 = c32;
                data_follows = b[0] == kZfile || b[0] == kZdata;
                continue;
            }
            ++i;
        }
    }
    int Count(char kind, uint8_t type) const {
        int n = 0;
        for (const Frame& f : frames) n += f.kind == kind && f.type == type;
        return n;
    }
};

class ScriptedReceiver : public PortOnSocket {
  protected:
    void SetUp() override {
        pc::MachineConfig c = testpc::HeadlessConfig();
        clock_ = static_cast<pc::ManualClock*>(c.clock.get());
        clock_->SetIdleStepTicks(1);
        ASSERT_NO_FATAL_FAILURE(OpenPort(std::move(c)));
        PortSetDTR(port_, true);
        PortSetRTS(port_, true);
        ZmodemCreate(z_, port_, 0);
        ASSERT_EQ(PortStatus, 0);
    }
    void TearDown() override {
        if (z_) ZmodemDestroy(z_);
        ClosePort();
    }
    void Write(const std::string& s) {
        ASSERT_EQ(write(sv_[0], s.data(), s.size()), ssize_t(s.size()));
    }
    std::string FarEnd() {
        std::string got;
        char buf[65536];
        for (pollfd p{sv_[0], POLLIN, 0}; poll(&p, 1, 0) > 0;) {
            ssize_t n = read(sv_[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    }
    // Brings n bytes that the far end wrote into the receive ring.
    void Arrive(size_t n) {
        for (int i = 0; i < 1000 && PortInUsed(port_) < n; ++i) GiveTimeSlice();
        ASSERT_GE(PortInUsed(port_), n);
    }
    // What the sender wrote leaves the PC when it waits: releases until two of them have
    // waited a tick each (the first ones come back at once while there is work).
    void Drain() {
        int32_t t0 = TickCount();
        for (int i = 0; i < 200 && TickCount() < t0 + 2; ++i) GiveTimeSlice();
    }
    // Steps the session until the state is reached (or it ends), keeping the line going.
    void StepUntil(SenderState s, int most = 200000) {
        for (int i = 0; i < most && z_->state != s && z_->state != SenderState::Finished; ++i) {
            if (ZmodemStep(z_) != 0) GiveTimeSlice();
        }
        Drain();
        scan_.Scan(FarEnd());
    }
    void Begin(const std::string& mask) {
        SetFileMask(AsProtocol(z_), mask);
        ZmodemPrepare(z_);
        z_->state = SenderState::StartSession;
        StepUntil(SenderState::AwaitReceiverInit);
    }
    std::string File(const std::string& name, size_t n, char fill = 'x') {
        std::string bytes(n, fill);
        for (size_t i = 0; i < n; ++i) bytes[i] = char(i * 7 + 3);
        testpc::WriteFile(dir_.path() + "/" + name, bytes.data(), n);
        return bytes;
    }

    testpc::TempDir dir_;
    pc::ManualClock* clock_ = nullptr;
    ZmodemHandle z_ = nullptr;
    Scanner scan_;
};

// The reader takes one header a call, whatever splits the bytes, and says what was wrong.
TEST_F(ScriptedReceiver, HeaderReaderTable) {
    struct Case {
        const char* what;
        std::string bytes;
        uint16_t status;
        uint8_t type;
        uint32_t pos;
    };
    std::string good_hex = HexHeader(kZrpos, 0x12345678);
    std::string upper = good_hex;
    upper[upper.find("12") - 0] = '1';  // the same text, one digit upper case
    size_t at = upper.find("78");
    upper[at] = 'A';
    std::string xon_in_hex = good_hex;
    xon_in_hex.insert(8, "\x11");
    std::string bin32 = BinHeader(kZack, 0x01020304, true);
    std::string xon_in_bin = bin32;
    xon_in_bin.insert(4, "\x11");
    std::string spoilt32 = bin32;
    spoilt32[spoilt32.size() - 1] ^= 1;
    const Case cases[] = {
        {"hex", "noise" + good_hex, transfer_status::kHeaderReady, kZrpos, 0x12345678},
        {"hex upper-case digit", upper, transfer_status::kBadHeader, 0, 0},
        {"hex with XON inside", xon_in_hex, transfer_status::kBadHeader, 0, 0},
        {"binary CRC-16", BinHeader(kZrinit, 0x400, false), transfer_status::kHeaderReady, kZrinit,
         0x400},
        {"binary CRC-32", bin32, transfer_status::kHeaderReady, kZack, 0x01020304},
        {"binary XON dropped", xon_in_bin, transfer_status::kHeaderReady, kZack, 0x01020304},
        {"binary bad CRC-32", spoilt32, transfer_status::kBadHeader, 0, 0},
        {"escaped ZDLE in data", BinHeader(kZrpos, 0x18181818, true), transfer_status::kHeaderReady,
         kZrpos, 0x18181818},
        {"five CANs", "\x18\x18\x18\x18\x18", transfer_status::kAborted, 0, 0},
        {"CANs in a binary header",
         std::string("*\x18"
                     "C") +
             std::string(7, '\x18'),
         transfer_status::kAborted, 0, 0},
    };
    port_->ReportBaseOnly = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        z_->hunt = 0;
        z_->canCount = 0;
        z_->rxType = 0;
        std::memset(z_->rxData, 0, 4);
        PortFlushIn(port_);
        Write(c.bytes);
        Arrive(c.bytes.size());
        uint16_t status = transfer_status::kWaiting;
        for (int i = 0; i < 4 && status == transfer_status::kWaiting && PortCharReady(port_); ++i) {
            ZmodemReadHeader(z_);
            status = PortStatus;
        }
        EXPECT_EQ(status, c.status);
        if (c.status == transfer_status::kHeaderReady) {
            EXPECT_EQ(z_->rxType, c.type);
            uint32_t pos = uint32_t(z_->rxData[0]) | uint32_t(z_->rxData[1]) << 8 |
                           uint32_t(z_->rxData[2]) << 16 | uint32_t(z_->rxData[3]) << 24;
            EXPECT_EQ(pos, c.pos);
        }
    }
}

// A header that arrives a byte at a time is taken when its last byte comes.
TEST_F(ScriptedReceiver, HeaderSplitAcrossCalls) {
    port_->ReportBaseOnly = true;
    std::string h = BinHeader(kZrpos, 777, true);
    for (size_t i = 0; i < h.size(); ++i) {
        Write(h.substr(i, 1));
        Arrive(1);
        ZmodemReadHeader(z_);
        EXPECT_EQ(PortStatus,
                  i + 1 < h.size() ? transfer_status::kWaiting : transfer_status::kHeaderReady)
            << i;
    }
    EXPECT_EQ(z_->rxType, kZrpos);
    EXPECT_EQ(z_->rxData[0] | z_->rxData[1] << 8, 777);
}

// Nobody answers: the start string, eleven ZRQINITs a minute apart, then 9934.
TEST_F(ScriptedReceiver, NoReceiverGivesUpAfterElevenTries) {
    SetFileMask(AsProtocol(z_), "*.bin");
    int32_t start = TickCount();
    ZmodemSendFiles(z_);
    EXPECT_EQ(PortStatus, transfer_status::kNoReceiver);
    scan_.Scan(FarEnd());
    EXPECT_EQ(scan_.raw.substr(0, 3), "rz\r");
    EXPECT_EQ(scan_.Count('H', kZrqinit), 11);
    EXPECT_GE(TickCount() - start, 11 * 1092);
    EXPECT_FALSE(port_->ReportBaseOnly);
}

// Before ZRINIT: a challenge is answered with its own bytes, a command is refused.
TEST_F(ScriptedReceiver, ChallengeAnsweredCommandRefused) {
    Begin("*.bin");
    Write(HexHeader(kZchallenge, 0xCAFEF00D));
    StepUntil(SenderState::NextFile, 200);
    ASSERT_EQ(scan_.Count('H', kZack), 1);
    for (const Frame& f : scan_.frames)
        if (f.kind == 'H' && f.type == kZack) {
            EXPECT_EQ(f.pos, 0xCAFEF00Du);
        }
    Write(HexHeader(kZcommand));
    StepUntil(SenderState::NextFile, 200);
    EXPECT_EQ(scan_.Count('H', kZnak), 1);
    EXPECT_EQ(z_->state, SenderState::AwaitReceiverInit);
}

// After ZFIN a ZRINIT is either the second of a receiver that said it twice at the start,
// with its ZFIN right behind, or a receiver that lost ZFIN to a spoilt header and asks for
// it again, as one that says ZNAK does: that one gets ZFIN again, and the session ends when
// its ZFIN comes.
TEST_F(ScriptedReceiver, ZfinAskedForAgain) {
    struct Case {
        const char* what;
        uint8_t ask;
        bool answer_at_once;
        int zfins_sent;
    };
    for (const Case& c : {Case{"the start's second ZRINIT", kZrinit, true, 1},
                          Case{"ZFIN lost, ZRINIT again", kZrinit, false, 2},
                          Case{"ZFIN spoilt, ZNAK", kZnak, false, 2}}) {
        SCOPED_TRACE(c.what);
        scan_ = Scanner{};
        Begin(dir_.path() + "/*.none");
        Write(HexHeader(kZrinit, 0, kCanFc32));
        StepUntil(SenderState::AwaitFinishReply, 200);
        ASSERT_EQ(scan_.Count('H', kZfin), 1);
        Write(HexHeader(c.ask, 0, c.ask == kZrinit ? kCanFc32 : 0));
        if (c.answer_at_once) Write(HexHeader(kZfin));
        for (int i = 0; i < 200000 && scan_.Count('H', kZfin) < c.zfins_sent &&
                        z_->state != SenderState::Finished;
             ++i)
            StepUntil(SenderState::Finished, 50);
        EXPECT_EQ(scan_.Count('H', kZfin), c.zfins_sent);
        if (!c.answer_at_once) Write(HexHeader(kZfin));
        StepUntil(SenderState::Finished);
        EXPECT_EQ(z_->state, SenderState::Finished);
        EXPECT_EQ(scan_.Count('H', kZfin), c.zfins_sent);
        EXPECT_NE(scan_.raw.find("OO"), std::string::npos);
    }
}

// The bytes of a subpacket as they go on the line, byte after byte from a fresh sender: the
// flow-control and ZDLE bytes always escaped, a CR after "@" (either with bit 7) escaped
// against the "@CR" that a relay's command mode would take, every control character only
// when the receiver asks for that.
TEST_F(ScriptedReceiver, EscapeTable) {
    const struct {
        bool controls;
        std::string in, out;
    } cases[] = {
        {false, "A\r\x01", "A\r\x01"},
        {false, "@\r", "@\x18M"},
        {false, "\xc0\r", "\xc0\x18M"},
        {false, "@\x8d", "@\x18\xcd"},
        {false, "@@\r\r", "@@\x18M\r"},
        {false, "\x18\x10\x11\x13\x90\x91\x93\x12",
         "\x18X\x18P\x18Q\x18S\x18\xd0\x18\xd1\x18\xd3\x12"},
        {true, "A\x01\r\x81\x7f", "A\x18\x41\x18M\x18\xc1\x7f"},
    };
    for (const auto& c : cases) {
        z_->escapeControls = c.controls;
        z_->lastSent = 0;
        std::string out;
        for (char b : c.in) {
            uint8_t two[2];
            int n = ZmodemEscape(z_, uint8_t(b), two);
            out.append(reinterpret_cast<char*>(two), size_t(n));
        }
        EXPECT_EQ(out, c.out) << c.in;
    }
}

// A receiver with a buffer of 2048 bytes: the subpacket that fills it exactly ends with ZCRCW
// and waits for its ZACK; the one before streams on.
TEST_F(ScriptedReceiver, TheSubpacketThatFillsTheReceiversBufferWaits) {
    File("a.bin", 5000);
    Begin("a.bin");
    Write(HexHeader(kZrinit, 2048, kCanFc32));
    StepUntil(SenderState::AwaitFilePosition);
    Write(HexHeader(kZrpos, 0));
    StepUntil(SenderState::AwaitAck);
    std::vector<uint8_t> ends;
    size_t sizes = 0;
    bool after_zdata = false;
    for (const Frame& f : scan_.frames) {
        if (f.kind != 'D') after_zdata = f.type == kZdata;
        if (f.kind == 'D' && after_zdata) ends.push_back(f.end), sizes += f.data.size();
    }
    EXPECT_EQ(ends, (std::vector<uint8_t>{kZcrcg, kZcrcw}));
    EXPECT_EQ(sizes, 2048u);
}

// A whole file to a receiver that speaks CRC-16 only and wants control characters escaped;
// a ZCRC on the way is answered with the file's CRC register, not complemented.
TEST_F(ScriptedReceiver, Crc16EscapedSessionWithFileCrc) {
    std::string bytes = File("a.bin", 3000);
    for (size_t i = 0; i < bytes.size(); i += 100) bytes[i] = '@', bytes[i + 1] = '\r';
    testpc::WriteFile(dir_.path() + "/a.bin", bytes.data(), bytes.size());
    Begin("*.bin");
    Write(HexHeader(kZrinit, 0, kEscCtl));  // no CANFC32
    StepUntil(SenderState::AwaitFilePosition);
    scan_.crc32 = false;
    StepUntil(SenderState::StartData, 50);
    ASSERT_EQ(scan_.Count('A', kZfile), 1);
    Write(HexHeader(kZcrc));
    StepUntil(SenderState::StartData, 500);
    uint32_t crc = 0xFFFFFFFF;
    for (char c : bytes) crc = Crc32Update(uint8_t(c), crc);
    bool answered = false;
    for (const Frame& f : scan_.frames)
        if (f.kind == 'H' && f.type == kZcrc) answered = f.pos == crc;
    EXPECT_TRUE(answered);
    Write(HexHeader(kZrpos, 0));
    StepUntil(SenderState::AwaitEofReply);
    std::string got;
    for (const Frame& f : scan_.frames)
        if (f.kind == 'D' && scan_.frames.size() && &f != &scan_.frames[1]) {
            EXPECT_TRUE(f.crc_ok);
            got += f.data;
        }
    // The file information subpacket comes first; what follows is the file.
    EXPECT_EQ(got.substr(got.size() - bytes.size()), bytes);
    EXPECT_EQ(scan_.Count('A', kZeof), 1);
    // Every control character went escaped, and no CR followed an "@" as it is.
    std::string tail =
        scan_.raw.substr(scan_.raw.find("*\x18"
                                        "A\x18"
                                        "J"));  // ZDATA
    for (size_t i = 0; i + 1 < tail.size(); ++i) {
        uint8_t c = uint8_t(tail[i]);
        if (c == 0x18) {
            ++i;
            continue;
        }
        EXPECT_FALSE((c & 0x60) == 0 && c != 0x11) << "raw control " << int(c) << " at " << i;
    }
    Write(HexHeader(kZrinit));
    StepUntil(SenderState::AwaitFinishReply);
    Write(HexHeader(kZfin));
    StepUntil(SenderState::Finished);
    EXPECT_EQ(PortStatus, 0);
    EXPECT_NE(scan_.raw.find("OO"), std::string::npos);
}

// A receiver that asks for a position past the end gets an empty last subpacket and ZEOF
// at that position; one that goes back during streaming halves the block, and the block
// size comes back after five good subpackets.
TEST_F(ScriptedReceiver, RepositioningPastTheEndAndBack) {
    File("a.bin", 20000);
    Begin("a.bin");
    Write(HexHeader(kZrinit, 0, kCanFc32));
    StepUntil(SenderState::AwaitFilePosition);
    Write(HexHeader(kZrpos, 30000));
    StepUntil(SenderState::AwaitEofReply);
    ASSERT_GE(scan_.frames.size(), 3u);
    const Frame& last = scan_.frames[scan_.frames.size() - 2];
    EXPECT_EQ(last.kind, 'D');
    EXPECT_EQ(last.end, kZcrce);
    EXPECT_TRUE(last.data.empty());
    EXPECT_EQ(scan_.frames.back().type, kZeof);
    EXPECT_EQ(scan_.frames.back().pos, 30000u);

    // Back to 1000 after ZEOF: no error counted, and the block halves.
    uint16_t errors = TransferErrors(AsProtocol(z_));
    Write(HexHeader(kZrpos, 1000));
    StepUntil(SenderState::TransmitSubpacket);
    EXPECT_EQ(TransferErrors(AsProtocol(z_)), errors);
    EXPECT_EQ((*AsProtocol(z_))->blockSize, 512);
    // During streaming: one error, and halved again.
    Write(HexHeader(kZrpos, 2000));
    for (int i = 0; i < 200 && z_->state != SenderState::StartData; ++i)
        ZmodemStep(z_), GiveTimeSlice();
    EXPECT_EQ(TransferErrors(AsProtocol(z_)), errors + 1);
    EXPECT_EQ((*AsProtocol(z_))->blockSize, 256);
    StepUntil(SenderState::AwaitEofReply);
    EXPECT_EQ((*AsProtocol(z_))->blockSize, 1024);
    // What went after the last ZDATA (at 2000) is the rest of the file, every subpacket good.
    // (A ring flushed at a ZRPOS cuts a subpacket short; only the receiver's CRC sees that.)
    size_t resend = 0;
    for (size_t i = 0; i < scan_.frames.size(); ++i)
        if (scan_.frames[i].kind == 'C' && scan_.frames[i].type == kZdata) resend = i;
    ASSERT_EQ(scan_.frames[resend].pos, 2000u);
    std::string got;
    for (size_t i = resend + 1; i < scan_.frames.size() && scan_.frames[i].kind == 'D'; ++i) {
        EXPECT_TRUE(scan_.frames[i].crc_ok) << i;
        got += scan_.frames[i].data;
    }
    std::string want = testpc::ReadFile(dir_.path() + "/a.bin").substr(2000);
    EXPECT_TRUE(got == want) << got.size() << " bytes against " << want.size();
}

// The positions of the ZDATA headers that a receiver hunting through the stream finds: a ZDLE
// takes the byte after it with it, whatever that byte is.
std::vector<uint32_t> ZdataFoundByAHunt(const std::string& raw) {
    std::vector<uint32_t> found;
    for (size_t i = 0; i < raw.size();) {
        if (raw.compare(i, 3,
                        "*\x18"
                        "C") != 0) {
            i += uint8_t(raw[i]) == 0x18 ? 2 : 1;
            continue;
        }
        i += 3;
        uint8_t b[9], end = 0;
        for (uint8_t& x : b)
            if (!Scanner::Take(raw, i, x, end)) return found;
        if (b[0] == kZdata) found.push_back(Scanner::Pos(b));
    }
    return found;
}

// A ZRPOS while the data streams: the flush cuts the output anywhere, between a ZDLE and the
// byte it escapes too. The ZDATA header that answers is still found by a receiver that hunts
// through what came before it, in a file whose every byte goes escaped.
TEST_F(ScriptedReceiver, TheAnswerToZrposIsFoundBehindACutEscape) {
    std::string bytes(60000, '\x18');
    testpc::WriteFile(dir_.path() + "/a.bin", bytes.data(), bytes.size());
    Begin("a.bin");
    Write(HexHeader(kZrinit, 0, kCanFc32));
    StepUntil(SenderState::AwaitFilePosition);
    Write(HexHeader(kZrpos, 0));
    StepUntil(SenderState::TransmitSubpacket);
    // A small socket: what the sender put waits in the ring and the UART, where the flush cuts.
    int small = 4096;
    ASSERT_EQ(setsockopt(sv_[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::vector<uint32_t> asked = {1000, 2001, 3002, 4003, 5004, 6005, 7006, 8007};
    for (uint32_t pos : asked) {
        // The far end reads nothing meanwhile: the line fills.
        for (int i = 0; i < 40; ++i) ZmodemStep(z_), GiveTimeSlice();
        Write(HexHeader(kZrpos, pos));
        for (int i = 0; i < 200 && z_->state != SenderState::StartData; ++i)
            ZmodemStep(z_), GiveTimeSlice();
        StepUntil(SenderState::TransmitSubpacket);
    }
    // The rest of the file and ZEOF, with room on the line again.
    int large = 1 << 20;
    ASSERT_EQ(setsockopt(sv_[1], SOL_SOCKET, SO_SNDBUF, &large, sizeof large), 0);
    StepUntil(SenderState::AwaitEofReply);
    std::vector<uint32_t> found = ZdataFoundByAHunt(scan_.raw);
    for (uint32_t pos : asked)
        EXPECT_NE(std::find(found.begin(), found.end(), pos), found.end()) << "ZDATA at " << pos;
}

// ESC on the local keyboard: the abort sequence, 9902, the file closed.
TEST_F(ScriptedReceiver, LocalEscAborts) {
    File("a.bin", 200000);
    PortSetAbortCheck(port_, [] {
        pc::Registers r;
        r.ax = 0x0100;
        pc::Intr(0x16, r);
        if (r.ZeroFlag()) return false;
        r.ax = 0;
        pc::Intr(0x16, r);
        return r.al() == 0x1B;
    });
    Begin("a.bin");
    Write(HexHeader(kZrinit, 0, kCanFc32));
    StepUntil(SenderState::AwaitFilePosition);
    Write(HexHeader(kZrpos, 0));
    StepUntil(SenderState::TransmitSubpacket);
    machine_->keyboard().Press(0x011B);
    StepUntil(SenderState::Finished);
    EXPECT_EQ(PortStatus, transfer_status::kAborted);
    EXPECT_FALSE((*AsProtocol(z_))->fileOpen);
    EXPECT_NE(scan_.raw.find("\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b"),
              std::string::npos);
}

// A file that cannot be read any more in the middle: the abort sequence, 9902, the file
// closed and the failure logged.
TEST_F(ScriptedReceiver, ReadFailureMidFileAborts) {
    File("a.bin", 50000);
    static int reads;
    static std::vector<uint8_t> logged;
    reads = 0;
    logged.clear();
    TransferRecord& t = **AsProtocol(z_);
    t.ReadBlockHook = [](ProtocolHandle h, uint8_t* buffer, uint16_t& length) {
        if (++reads == 5) {
            PortReportError((*h)->port, 30);  // read fault
            length = 0;
            return true;
        }
        return ReadForSend(h, buffer, length);
    };
    t.LogHook = [](ProtocolHandle, uint8_t code) { logged.push_back(code); };
    Begin("a.bin");
    Write(HexHeader(kZrinit, 0, kCanFc32));
    StepUntil(SenderState::AwaitFilePosition);
    Write(HexHeader(kZrpos, 0));
    StepUntil(SenderState::Finished);
    EXPECT_EQ(PortStatus, transfer_status::kAborted);
    EXPECT_FALSE(t.fileOpen);
    EXPECT_EQ(logged, (std::vector<uint8_t>{transfer_log::kOpening, transfer_log::kFailed}));
    EXPECT_NE(scan_.raw.find("\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b"),
              std::string::npos);
}

// The receiver ends the session while the data streams or while the sender waits for the
// end of the file: ZABORT, ZCAN, or a run of CANs. The file is closed and the failure logged.
TEST_F(ScriptedReceiver, ReceiverAbortsAnywhere) {
    struct Case {
        const char* what;
        SenderState when;
        std::string bytes;
    } cases[] = {
        {"ZABORT while streaming", SenderState::TransmitSubpacket, HexHeader(kZabort)},
        {"ZCAN while streaming", SenderState::TransmitSubpacket, HexHeader(kZcan)},
        {"CANs while streaming", SenderState::TransmitSubpacket, std::string(8, '\x18')},
        {"ZABORT after ZEOF", SenderState::AwaitEofReply, HexHeader(kZabort)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        File("a.bin", c.when == SenderState::AwaitEofReply ? 3000 : 400000);
        static std::vector<uint8_t> logged;
        logged.clear();
        TransferRecord& t = **AsProtocol(z_);
        t.LogHook = [](ProtocolHandle, uint8_t code) { logged.push_back(code); };
        Begin("a.bin");
        Write(HexHeader(kZrinit, 0, kCanFc32));
        StepUntil(SenderState::AwaitFilePosition);
        Write(HexHeader(kZrpos, 0));
        StepUntil(c.when);
        ASSERT_EQ(z_->state, c.when);
        Write(c.bytes);
        StepUntil(SenderState::Finished, 100000);
        EXPECT_EQ(PortStatus, transfer_status::kAborted);
        EXPECT_FALSE(t.fileOpen);
        EXPECT_EQ(logged, (std::vector<uint8_t>{transfer_log::kOpening, transfer_log::kFailed}));
        EXPECT_FALSE(port_->ReportBaseOnly);
        // The next case starts from a fresh session on the same line.
        ZmodemDestroy(z_);
        PortFlushIn(port_);
        ZmodemCreate(z_, port_, 0);
        scan_ = Scanner();
    }
}

// However the session fails once the receiver has answered, the abort sequence is the last
// thing on the line: time-outs, CANs that line noise made, a receiver that only brought
// garbage. A receiver that never said anything hears nothing of it.
TEST_F(ScriptedReceiver, EveryFailureAfterAnAnswerSendsTheAbortSequence) {
    const std::string abort_sequence = "\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b";
    struct Case {
        const char* what;
        std::string answer;  // the receiver's first words, or nothing
        SenderState then;    // where the session is when the rest comes
        std::string rest;    // what comes then, or nothing
        uint16_t status;
        bool told;
    } cases[] = {
        {"no reply to ZFILE", HexHeader(kZrinit, 0, kCanFc32), SenderState::AwaitFilePosition, "",
         port_status::kTimedOut, true},
        {"noise CANs before ZRPOS", HexHeader(kZrinit, 0, kCanFc32), SenderState::AwaitFilePosition,
         std::string(5, '\x18'), transfer_status::kAborted, true},
        {"no reply to ZEOF", HexHeader(kZrinit, 0, kCanFc32), SenderState::AwaitEofReply, "",
         port_status::kTimedOut, true},
        {"only garbage", "garbage\r", SenderState::AwaitReceiverInit, "",
         transfer_status::kNoReceiver, true},
        {"silence", "", SenderState::AwaitReceiverInit, "", transfer_status::kNoReceiver, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        File("a.bin", 3000);
        Begin("a.bin");
        if (!c.answer.empty()) Write(c.answer);
        if (c.then == SenderState::AwaitEofReply) {
            StepUntil(SenderState::AwaitFilePosition);
            Write(HexHeader(kZrpos, 0));
        }
        StepUntil(c.then);
        ASSERT_EQ(z_->state, c.then);
        if (!c.rest.empty()) Write(c.rest);
        StepUntil(SenderState::Finished, 1000000);
        EXPECT_EQ(PortStatus, c.status);
        size_t at = scan_.raw.rfind(abort_sequence);
        if (c.told) {
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(at + abort_sequence.size(), scan_.raw.size());
        } else {
            EXPECT_EQ(at, std::string::npos);
        }
        ZmodemDestroy(z_);
        PortFlushIn(port_);
        ZmodemCreate(z_, port_, 0);
        scan_ = Scanner();
    }
}

}  // namespace
