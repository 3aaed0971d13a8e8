// The resident FOSSIL on INT 14h, function by function, over a line in memory; then once on a
// real socket with the host's clock, where its waits must wait for the host.
#include "pc/fossil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pc/dos.h"
#include "pc/host/line_socket.h"
#include "pc/host/memory_line.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "support/test_pc.h"

namespace {

using pc::Fossil;
using pc::Registers;

// A block call (18h read, 19h write) of count bytes at buf, on port 0: the count it moved.
uint16_t Block(uint8_t function, pc::FarPtr buf, uint16_t count) {
    Registers r;
    r.ax = uint16_t(function << 8);
    r.cx = count;
    r.es = buf.seg;
    r.di = buf.off;
    pc::Intr(0x14, r);
    return r.ax;
}

class FossilTest : public ::testing::Test {
  protected:
    void Boot(bool fossil = true, pc::host::MemoryLineOptions options = {}) {
        pc::MachineConfig c = testpc::HeadlessConfig();
        c.fossil = fossil;
        auto pair = pc::host::MakeMemoryLinePair(std::move(options));
        peer_.emplace(pair.peer);
        c.com_lines[1] = std::move(pair.line);
        machine_ = std::make_unique<pc::Machine>(std::move(c));
    }
    Registers Call(uint8_t function, uint16_t al = 0, uint16_t dx = 0) {
        Registers r;
        r.ax = uint16_t(function << 8 | al);
        r.dx = dx;
        pc::Intr(0x14, r);
        return r;
    }
    void Init() { ASSERT_EQ(Call(0x04).ax, 0x1954); }
    // A full safe point: the line's bytes reach the FOSSIL, what it sends reaches the line.
    void Settle() { machine_->Look(); }
    std::string Sent() {
        Settle();
        return peer_->Take();
    }
    uint8_t LineStatus() { return uint8_t(Call(0x03).ax >> 8); }
    std::string ReadAll() {
        std::string s;
        while (LineStatus() & 0x01) s += char(Call(0x02).al());
        return s;
    }
    Fossil& fossil() { return *machine_->fossil(); }

    std::optional<pc::host::MemoryLinePeer> peer_;
    std::unique_ptr<pc::Machine> machine_;
};

TEST_F(FossilTest, AbsentWithoutTheSetting) {
    Boot(false);
    EXPECT_EQ(machine_->fossil(), nullptr);
    EXPECT_EQ(Call(0x04, 0x00).ax, 0x0400);  // nobody answers: AX as it went
}

// What a FOSSIL answers for what it does not serve: AX as it went, block calls a count of 0.
TEST_F(FossilTest, PortsItDoesNotServeAndFunctionsItDoesNotKnow) {
    Boot();
    Registers init = Call(0x04);
    EXPECT_EQ(init.ax, 0x1954);
    EXPECT_EQ(init.bl(), 0x1B);  // the highest function
    EXPECT_EQ(init.bh(), 5);     // the revision
    struct Case {
        uint8_t function;
        uint16_t dx;
        uint16_t ax_after;
    } cases[] = {
        {0x04, 1, 0x0400},  // COM2 has no line
        {0x03, 7, 0x0300},  // nor COM8
        {0x03, 0x00FF, 0x0300}, {0x03, 0x1234, 0x0300},
        {0x18, 1, 0},  // a block read elsewhere moves nothing
        {0x19, 9, 0},           {0x1B, 2, 0},
        {0x07, 0, 0x0700},  // functions it does not know
        {0x1A, 0, 0x1A00},      {0x7F, 0, 0x7F00},
    };
    for (const Case& c : cases) {
        Registers r;
        r.ax = uint16_t(c.function << 8);
        r.dx = c.dx;
        r.cx = 100;
        pc::Intr(0x14, r);
        EXPECT_EQ(r.ax, c.ax_after) << std::hex << int(c.function) << " on " << c.dx;
    }
    // A port that is not initialised is not the FOSSIL's yet.
    Call(0x05);
    EXPECT_EQ(Call(0x03).ax, 0x0300);
}

TEST_F(FossilTest, BytesBothWaysOneAtATimeAndInBlocks) {
    Boot();
    Init();
    EXPECT_EQ(Call(0x0B, 'a').ax, 1);
    Call(0x01, 'b');
    EXPECT_EQ(Sent(), "ab");

    EXPECT_EQ(Call(0x0C).ax, 0xFFFF);  // nothing waits
    peer_->Send("xyz");
    Settle();
    EXPECT_EQ(LineStatus() & 0x01, 0x01);
    // A byte that goes at once answers the same status as 03h.
    const uint16_t put = Call(0x01, '-').ax;
    EXPECT_EQ(put, Call(0x03).ax);
    EXPECT_EQ(Call(0x0C).ax, 'x');  // peeking does not take it
    Registers got = Call(0x02);
    EXPECT_EQ(got.al(), 'x');
    EXPECT_EQ(got.ah(), 0);

    // A block read asks for more than there is: it takes what there is.
    pc::FarPtr buf = machine_->dos().AllocateProgramData(64);
    EXPECT_EQ(Block(0x18, buf, 64), 2);
    EXPECT_EQ(machine_->mem().Byte(buf), 'y');
    EXPECT_EQ(machine_->mem().Byte(buf + 1), 'z');
    EXPECT_EQ(LineStatus() & 0x01, 0);

    // 02h gives the receive errors since the last status in AH, beside the byte, once.
    peer_->SendWithErrors('f', pc::host::kRxFramingError);
    peer_->Send("g");
    Settle();
    got = Call(0x02);
    EXPECT_EQ(got.al(), 'f');
    EXPECT_EQ(got.ah(), 0x08);
    got = Call(0x02);
    EXPECT_EQ(got.al(), 'g');
    EXPECT_EQ(got.ah(), 0);

    machine_->mem().Write(buf, "block", 5);
    EXPECT_EQ(Block(0x19, buf, 5), 5);
    EXPECT_EQ(Sent(), "-block");
}

// The status that the call of every byte sent answers: input waiting, a receive error once
// (then no more), and the modem byte, as 03h answers them.
TEST_F(FossilTest, TheStatusOfABytePutShowsInputErrorsAndModemLines) {
    Boot();
    Init();
    const uint16_t idle = Call(0x03).ax;
    EXPECT_EQ(Call(0x01, 'a').ax, idle);
    EXPECT_EQ(idle >> 8, 0x60);
    peer_->SendWithErrors('p', pc::host::kRxParityError);
    Settle();
    EXPECT_EQ(Call(0x01, 'b').ax >> 8, 0x65);  // parity error, input waiting
    EXPECT_EQ(Call(0x01, 'c').ax >> 8, 0x61);  // the error was told once
    EXPECT_EQ(Call(0x02).al(), 'p');
    EXPECT_EQ(Call(0x01, 'd').ax, idle);
    peer_->SetCts(false);
    Settle();
    const uint16_t put = Call(0x01, 'e').ax;
    EXPECT_EQ(put, Call(0x03).ax);
    EXPECT_NE(put & 0xFF, idle & 0xFF);
    EXPECT_EQ(Sent(), "abcde");
}

// The line takes nothing: the transmit buffer fills, 0Bh refuses, a block write takes what
// fits, and the status says when there is room again and when all is sent.
TEST_F(FossilTest, TheTransmitBufferFillsAndEmpties) {
    pc::host::MemoryLineOptions options;
    options.capacity = 16;
    Boot(true, options);
    Init();
    Call(0x0F, 0x01);  // the far end's XOFF holds output in the buffer
    peer_->Send("\x13");
    Settle();
    for (size_t i = 0; i < Fossil::kTransmitSize; ++i) ASSERT_EQ(Call(0x0B, 'x').ax, 1) << i;
    EXPECT_EQ(Call(0x0B, 'x').ax, 0);
    uint8_t full = LineStatus();
    EXPECT_EQ(full & 0x60, 0);
    pc::FarPtr buf = machine_->dos().AllocateProgramData(16);
    EXPECT_EQ(Block(0x19, buf, 16), 0);
    EXPECT_EQ(peer_->QueuedFromUart(), 0u);

    // XON: the line takes what it has room for, the rest follows as it takes it.
    peer_->Send("\x11");
    std::string sent;
    for (int i = 0; i < 10000 && sent.size() < Fossil::kTransmitSize; ++i) sent += Sent();
    EXPECT_EQ(sent, std::string(Fossil::kTransmitSize, 'x'));
    EXPECT_EQ(LineStatus() & 0x60, 0x60);
}

// 1Bh: the buffers, what is free in them and the line byte that 00h set; 00h sets the line.
TEST_F(FossilTest, TheDriverInformationAndTheLineSettings) {
    Boot();
    Init();
    Registers set = Call(0x00, 0xE3);  // 9600 baud, no parity, 1 stop bit, 8 data bits
    EXPECT_NE(set.ax, 0x00E3);         // the status, not the registers as they went
    EXPECT_EQ(peer_->Settings().baud, 9600u);
    EXPECT_EQ(peer_->Settings().parity, 'N');
    EXPECT_EQ(peer_->Settings().data_bits, 8);
    Call(0x00, 0x1B);  // 19200, even parity, 1 stop bit, 8 data bits
    EXPECT_EQ(peer_->Settings().baud, 19200u);
    EXPECT_EQ(peer_->Settings().parity, 'E');

    peer_->Send("abc");
    Settle();
    Call(0x0F, 0x01);
    peer_->Send("\x13");
    Settle();
    Call(0x0B, 'q');
    pc::FarPtr buf = machine_->dos().AllocateProgramData(32);
    for (uint16_t i = 0; i < 32; ++i) machine_->mem().SetByte(buf + i, 0xEE);
    Registers r;
    r.ax = 0x1B00;
    r.cx = 21;  // more than the FOSSIL has: it writes its 19
    r.es = buf.seg;
    r.di = buf.off;
    pc::Intr(0x14, r);
    EXPECT_EQ(r.ax, 19);
    pc::Memory& m = machine_->mem();
    EXPECT_EQ(m.Word(buf), 19);
    EXPECT_EQ(m.Byte(buf + 2), 5);
    EXPECT_EQ(m.ReadAsciiz(m.Far(buf + 4), 64), "PC resident FOSSIL, revision 5");
    EXPECT_EQ(m.Word(buf + 8), Fossil::kReceiveSize);
    EXPECT_EQ(m.Word(buf + 10), Fossil::kReceiveSize - 3);
    EXPECT_EQ(m.Word(buf + 12), Fossil::kTransmitSize);
    EXPECT_EQ(m.Word(buf + 14), Fossil::kTransmitSize - 1);
    EXPECT_EQ(m.Byte(buf + 18), 0x1B);
    EXPECT_EQ(m.Byte(buf + 19), 0xEE);  // nothing beyond the 19 bytes
    r.cx = 4;                           // less: only that much
    r.ax = 0x1B00;
    pc::Intr(0x14, r);
    EXPECT_EQ(r.ax, 4);
}

// A line slower than the program: bytes go at once while the frontend has room, then wait in
// the transmit buffer, then go at once again; the far end gets them all, in order.
TEST_F(FossilTest, BytesKeepTheirOrderAsTheLineFallsBehindAndCatchesUp) {
    pc::host::MemoryLineOptions options;
    options.capacity = 16;
    Boot(true, options);
    Init();
    std::string want, got;
    for (int i = 0; i < 60000; ++i) {
        char c = char('!' + i % 89);
        if (Call(0x0B, uint8_t(c)).ax == 0) {
            got += Sent();  // full: the far end reads, and the byte is offered again
            --i;
            continue;
        }
        want += c;
        if (i % 7000 == 0) got += Sent();
    }
    for (int i = 0; i < 100000 && got.size() < want.size(); ++i) got += Sent();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

// With XON/XOFF for the receive side, the far end is told to stop at the high mark and to go
// on once the program has read the buffer down.
TEST_F(FossilTest, SendsXoffAtTheHighMarkAndXonWhenReadDown) {
    Boot();
    Init();
    Call(0x0F, 0x08);
    peer_->Send(std::string(Fossil::kHighMark, 'd'));
    std::string sent;
    for (int i = 0; i < 100 && sent.empty(); ++i) sent = Sent();
    EXPECT_EQ(sent, "\x13");
    std::string got;
    while (got.size() < Fossil::kHighMark - Fossil::kLowMark) got += char(Call(0x02).al());
    EXPECT_EQ(Sent(), "\x11");
}

// A flood while the program does not read. With CTS/RTS the FOSSIL drops RTS at its high mark
// and the line keeps the rest: nothing is lost. Without flow control what does not fit is
// dropped, counted and shown as an overrun once.
TEST_F(FossilTest, AFloodIsHeldByRtsOrDroppedAndCounted) {
    for (bool rts : {true, false}) {
        SCOPED_TRACE(rts ? "CTS/RTS" : "no flow control");
        pc::host::MemoryLineOptions options;
        options.capacity = 3 * Fossil::kReceiveSize;
        Boot(true, options);
        Init();
        Call(0x0F, rts ? 0x02 : 0x00);
        const size_t flood = 2 * Fossil::kReceiveSize + 100;
        std::string bytes;
        for (size_t i = 0; i < flood; ++i) bytes += char('a' + i % 26);
        ASSERT_EQ(peer_->Send(bytes), flood);
        for (int i = 0; i < 50; ++i) Settle();
        EXPECT_EQ(peer_->Rts(), !rts);
        uint8_t status = LineStatus();
        EXPECT_EQ(status & 0x02, rts ? 0 : 0x02);
        EXPECT_EQ(LineStatus() & 0x02, 0);  // the overrun is told once
        std::string got;
        for (int i = 0; i < 100000 && (LineStatus() & 0x01); ++i) {
            got += ReadAll();
            for (int k = 0; k < 3; ++k) Settle();
        }
        if (rts) {
            EXPECT_EQ(got, bytes);
            EXPECT_EQ(fossil().Dropped(1), 0u);
            EXPECT_TRUE(peer_->Rts());
        } else {
            EXPECT_EQ(got, bytes.substr(0, Fossil::kReceiveSize));
            EXPECT_EQ(fossil().Dropped(1), flood - Fossil::kReceiveSize);
        }
        machine_.reset();
    }
}

// CTS low holds output in the buffer; raised, it goes.
TEST_F(FossilTest, CtsHoldsOutput) {
    Boot();
    Init();
    Call(0x0F, 0x02);
    peer_->SetCts(false);
    Settle();
    Call(0x0B, 'h');
    Call(0x01, 'i');  // the call of every byte sent waits in the buffer as well
    EXPECT_EQ(Sent(), "");
    EXPECT_EQ(LineStatus() & 0x40, 0);  // not all sent
    peer_->SetCts(true);
    EXPECT_EQ(Sent(), "hi");
}

// DTR follows 06h; carrier shows in bit 7 of the modem byte, bit 3 is always set.
TEST_F(FossilTest, DtrAndCarrier) {
    Boot();
    Init();
    EXPECT_TRUE(peer_->Dtr());
    EXPECT_EQ(Call(0x03).al() & 0x88, 0x88);
    Call(0x06, 0);
    EXPECT_FALSE(peer_->Dtr());
    Call(0x06, 1);
    EXPECT_TRUE(peer_->Dtr());
    peer_->SetCarrier(false);
    Settle();
    EXPECT_EQ(Call(0x03).al() & 0x80, 0);
    // A wait for a byte on a line without carrier ends with the time-out answer.
    EXPECT_EQ(Call(0x02).ax, 0xFFFF);
}

// The FOSSIL and the UART model share the line, one at a time: while the FOSSIL holds it,
// what the UART is given stays in the UART; given back, the UART goes on with the speed the
// FOSSIL set and sends what it held.
TEST_F(FossilTest, TheUartHasTheLineBeforeAndAfterTheFossil) {
    Boot();
    pc::Uart* uart = machine_->uart(1);
    ASSERT_NE(uart, nullptr);
    uart->Write(pc::Uart::kData, 'u');
    EXPECT_EQ(Sent(), "u");
    peer_->Send("1");
    Settle();
    EXPECT_EQ(uart->Read(pc::Uart::kLsr) & 0x01, 0x01);
    EXPECT_EQ(uart->Read(pc::Uart::kData), '1');

    Init();
    uart->Write(pc::Uart::kData, 'U');
    Call(0x0B, 'f');
    Call(0x00, 0xE3);  // 9600 8N1
    peer_->Send("2");
    Settle();
    EXPECT_EQ(Sent(), "f");
    EXPECT_EQ(uart->Read(pc::Uart::kLsr) & 0x01, 0);  // the UART hears nothing
    EXPECT_EQ(Call(0x02).al(), '2');
    uart->Write(pc::Uart::kMcr, 0x08);  // the UART's DTR down does not reach the line
    EXPECT_TRUE(peer_->Dtr());

    Call(0x05);
    EXPECT_EQ(Sent(), "U");
    uart->Write(pc::Uart::kLcr, 0x83);
    uint16_t divisor = uint16_t(uart->Read(pc::Uart::kData) | uart->Read(pc::Uart::kIer) << 8);
    uart->Write(pc::Uart::kLcr, 0x03);
    EXPECT_EQ(divisor, 12);  // 9600 baud
    peer_->Send("3");
    Settle();
    EXPECT_EQ(uart->Read(pc::Uart::kData), '3');
    EXPECT_EQ(Call(0x03).ax, 0x0300);  // no longer the FOSSIL's
    EXPECT_EQ(Call(0x01, 'z').ax, 0x017A);
    EXPECT_EQ(Sent(), "");
}

// A program hooks INT 14h by writing the vector's bytes itself, chaining to the FOSSIL, and
// later writes the old bytes back: every call goes where the table leads at that moment,
// whichever of the four bytes changed. A vector that leads to an address without a handler
// returns at once, until a handler is installed there.
TEST_F(FossilTest, EachCallGoesWhereTheVectorLeadsNow) {
    Boot();
    Init();
    pc::Cpu& cpu = machine_->cpu();
    const pc::FarPtr fossil = cpu.Vector(0x14);
    std::string hooked;
    auto chain = [&](char mark) {
        return [&, mark](Registers& r) {
            hooked += mark;
            if (const pc::InterruptHandler* h = cpu.HandlerAt(fossil)) (*h)(r);
        };
    };
    const pc::FarPtr next = cpu.AddHandler(chain('n'));  // differs in the offset only
    const pc::FarPtr other_segment{0x9000, fossil.off};
    cpu.AddHandlerAt(other_segment, chain('s'));
    auto poke = [&](pc::FarPtr to) {
        const uint8_t bytes[4] = {uint8_t(to.off), uint8_t(to.off >> 8), uint8_t(to.seg),
                                  uint8_t(to.seg >> 8)};
        machine_->mem().Write({0, 0x14 * 4}, bytes, 4);
    };

    EXPECT_EQ(Call(0x01, 'a').ah() & 0x60, 0x60);
    poke(next);
    Call(0x01, 'b');
    poke(other_segment);
    Call(0x01, 'c');
    poke(fossil);
    Call(0x01, 'd');
    EXPECT_EQ(hooked, "ns");
    EXPECT_EQ(Sent(), "abcd");

    const pc::FarPtr bare{0x9000, 0x0200};
    poke(bare);
    EXPECT_EQ(Call(0x03).ax, 0x0300);
    cpu.AddHandlerAt(bare, [](Registers& r) { r.ax = 0x1234; });
    EXPECT_EQ(Call(0x03).ax, 0x1234);
}

// On a real socket with the host's clock: 02h waits in the host for the caller's byte, 08h
// until the host has taken everything, and the program sleeps meanwhile.
TEST(FossilOnASocket, WaitsForTheHost) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    {
        pc::MachineConfig c = testpc::HeadlessConfig();
        c.clock.reset();
        c.fossil = true;
        c.com[1] = "fd:" + std::to_string(sv[1]);
        pc::Machine machine(std::move(c));
        Registers r;
        r.ax = 0x0400;
        pc::Intr(0x14, r);
        ASSERT_EQ(r.ax, 0x1954);
        std::string big(200000, 'z');
        std::string got;
        std::thread caller([&] {
            // Reads everything the FOSSIL sends, then answers with one key.
            char buf[4096];
            while (got.size() < big.size()) {
                ssize_t n = read(sv[0], buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, size_t(n));
            }
            (void)!write(sv[0], "k", 1);
        });
        pc::FarPtr buf = machine.dos().AllocateProgramData(4096);
        for (size_t at = 0; at < big.size();) {
            auto n = uint16_t(std::min<size_t>(4096, big.size() - at));
            machine.mem().Write(buf, big.data() + at, n);
            uint16_t moved = Block(0x19, buf, n);
            at += moved;
            if (moved == 0) {
                r = {};
                r.ax = 0x0800;  // wait until sent
                pc::Intr(0x14, r);
            }
        }
        r = {};
        r.ax = 0x0200;
        pc::Intr(0x14, r);
        EXPECT_EQ(r.ax, 'k');
        caller.join();
        EXPECT_EQ(got, big);
    }
    close(sv[0]);
    close(sv[1]);
}

// A caller on the telnet endpoint: what reaches the FOSSIL has passed the telnet filter (a
// doubled IAC is one 0xFF, a negotiation is taken out), and its 0xFF goes out doubled.
TEST(FossilOnTelnet, TheFilterStandsBetween) {
    std::string error;
    auto line = pc::host::ListenLine::Open("0", true, error);
    ASSERT_TRUE(line) << error;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(line->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(line->WaitForCaller(10000));
    {
        pc::MachineConfig c = testpc::HeadlessConfig();
        c.clock.reset();
        c.fossil = true;
        c.com_lines[1] = std::move(line);
        pc::Machine machine(std::move(c));
        Registers r;
        r.ax = 0x0400;
        pc::Intr(0x14, r);
        ASSERT_EQ(r.ax, 0x1954);
        const char in[] =
            "\xff\xff"
            "A"
            "\xff\xfb\x01"
            "B";
        ASSERT_EQ(write(fd, in, sizeof in - 1), ssize_t(sizeof in - 1));
        std::string got;
        while (got.size() < 3) {
            r = {};
            r.ax = 0x0200;  // waits for each byte
            pc::Intr(0x14, r);
            ASSERT_NE(r.ax, 0xFFFF);
            got += char(r.al());
        }
        EXPECT_EQ(got,
                  "\xff"
                  "AB");
        for (uint8_t b : {uint8_t('Z'), uint8_t(0xFF)}) {
            r = {};
            r.ax = uint16_t(0x0100 | b);
            pc::Intr(0x14, r);
        }
        r = {};
        r.ax = 0x0800;  // until it is sent
        pc::Intr(0x14, r);
    }
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ASSERT_GE(out.size(), 3u);
    EXPECT_NE(out.find("Z\xff\xff"), std::string::npos);
    close(fd);
}

}  // namespace
