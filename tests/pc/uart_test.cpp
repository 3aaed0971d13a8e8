// The UART models register by register, as a driver finds them, over an in-memory line and a
// clock the test moves.
#include "pc/uart.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pc/clock.h"
#include "pc/host/event_loop.h"
#include "pc/host/line_frontend.h"
#include "pc/host/memory_line.h"
#include "pc/io_bus.h"
#include "pc/machine.h"
#include "support/test_pc.h"

namespace {

using pc::Uart;
using pc::UartType;
using pc::host::MakeMemoryLinePair;
using pc::host::MemoryLineOptions;
using pc::host::MemoryLinePeer;

// One UART with its frontend and line, on an I/O bus at 3F8h as a driver reaches it (so the
// registers the bus answers for the UART while they are quiet are checked in every case);
// the IRQ it drives as the bus sees it.
struct Bench {
    explicit Bench(UartType type, MemoryLineOptions options = {}) {
        options.clock = [this] { return now; };
        auto pair = MakeMemoryLinePair(std::move(options));
        peer.emplace(pair.peer);
        frontend = std::make_unique<pc::host::LineFrontend>(std::move(pair.line), loop);
        uart = std::make_unique<Uart>(
            type, *frontend, &now, [this](bool level) { irq = level; }, [this] { ++stalls; });
        bus.Map(kBase, 8, uart.get());
    }
    ~Bench() {
        Release();
        frontend.reset();
    }
    // Lets the UART go, as the machine does at its end.
    void Release() {
        if (!uart) return;
        bus.Unmap(uart.get());
        uart.reset();
    }
    uint8_t In(uint16_t reg) { return bus.In(uint16_t(kBase + reg)); }
    void Out(uint16_t reg, uint8_t v) { bus.Out(uint16_t(kBase + reg), v); }
    // What a full safe point does for the port.
    void Service() {
        frontend->Service(now, true);
        uart->PumpTransmitter();
        uart->Tick();
    }
    // How long until the UART needs the machine again without new input, or -1.
    int64_t NsToDeadline() const {
        int64_t at = uart->NextDeadlineNs();
        return at < 0 ? -1 : at - now;
    }
    // Sends bytes from the caller and lets the UART take them.
    void Arrive(const std::string& bytes) {
        peer->Send(bytes);
        Service();
    }
    std::string DrainRbr() {
        std::string s;
        while (In(Uart::kLsr) & Uart::kLsrDataReady) s += char(In(Uart::kData));
        return s;
    }

    int64_t now = 1'000'000'000;
    bool irq = false;
    int stalls = 0;  // times the UART told of a program spinning on its stalled transmitter
    pc::ManualClock clock{1994, 1, 1, 0, 0};
    pc::host::EventLoop loop{clock};
    std::optional<MemoryLinePeer> peer;
    std::unique_ptr<pc::host::LineFrontend> frontend;
    std::unique_ptr<Uart> uart;
    static constexpr uint16_t kBase = 0x3F8;
    pc::IoBus bus;
};

// The detection a driver runs: the presence checks on IER, IIR and MCR, the scratch register,
// then the FIFO bits of IIR after FCR C1h. 1 = 8250B, 2 = 16450, 3 = 16550, 4 = 16550A.
int Detect(Bench& b) {
    uint8_t ier = b.In(Uart::kIer);
    if ((ier & 0xF0) || (b.In(Uart::kIir) & 0x30) || (b.In(Uart::kMcr) & 0xE0)) return 0;
    b.Out(Uart::kIer, 0);
    if (b.In(Uart::kIer) != 0) return 0;
    b.Out(Uart::kIer, ier);
    b.Out(Uart::kScratch, 0xF0);
    if (b.In(Uart::kScratch) != 0xF0) return 1;
    b.Out(Uart::kFcr, 0xC1);
    switch (b.In(Uart::kIir) >> 6) {
        case 0:
            return 2;
        case 2:
            return 3;
        case 3:
            return 4;
    }
    return -1;
}

TEST(UartRegisters, DetectionTellsEachTypeApart) {
    struct Case {
        UartType type;
        int detected;
        uint8_t iir_fifo_bits;
    };
    for (const Case& c : {Case{UartType::k8250, 1, 0x00}, Case{UartType::k16450, 2, 0x00},
                          Case{UartType::k16550, 3, 0x80}, Case{UartType::k16550A, 4, 0xC0}}) {
        Bench b(c.type);
        SCOPED_TRACE(int(c.type));
        // What the presence checks rely on: the unused bits read 0 whatever was written.
        b.Out(Uart::kIer, 0xFF);
        EXPECT_EQ(b.In(Uart::kIer), 0x0F);
        b.Out(Uart::kIer, 0);
        b.Out(Uart::kMcr, 0xFF);
        EXPECT_EQ(b.In(Uart::kMcr), 0x1F);
        b.Out(Uart::kMcr, 0x03);
        EXPECT_EQ(Detect(b), c.detected);
        b.Out(Uart::kFcr, 0xC1);
        EXPECT_EQ(b.In(Uart::kIir) & 0xC0, c.iir_fifo_bits);
        b.Out(Uart::kFcr, 0x00);
        EXPECT_EQ(b.In(Uart::kIir) & 0xC0, 0);
    }
}

TEST(UartRegisters, DivisorLatchAndLineSettings) {
    Bench b(UartType::k16550A);
    b.Out(Uart::kIer, 0x05);
    b.Out(Uart::kLcr, 0x80);
    b.Out(Uart::kData, 0x0C);
    b.Out(Uart::kIer, 0x00);
    EXPECT_EQ(b.In(Uart::kData), 0x0C);
    EXPECT_EQ(b.In(Uart::kIer), 0x00);
    EXPECT_EQ(b.peer->SettingsChanges(), 0) << "nothing goes to the line while DLAB is set";
    b.Out(Uart::kLcr, 0x1B);  // 8 bits, even parity, 1 stop
    EXPECT_EQ(b.In(Uart::kIer), 0x05) << "the divisor high byte is not IER";
    EXPECT_EQ(b.peer->Settings().baud, 9600u);
    EXPECT_EQ(b.peer->Settings().data_bits, 8);
    EXPECT_EQ(b.peer->Settings().parity, 'E');
    EXPECT_EQ(b.peer->Settings().stop_bits, 1);
    EXPECT_EQ(b.peer->SettingsChanges(), 1);
    b.Out(Uart::kLcr, 0x1B);
    EXPECT_EQ(b.peer->SettingsChanges(), 1) << "only changes reach the line";

    struct Case {
        uint8_t lcr;
        uint8_t data_bits;
        char parity;
        uint8_t stop_bits;
    };
    for (const Case& c : {Case{0x00, 5, 'N', 1}, Case{0x0E, 7, 'O', 2}, Case{0x2B, 8, 'M', 1},
                          Case{0x3A, 7, 'S', 1}, Case{0x1F, 8, 'E', 2}}) {
        b.Out(Uart::kLcr, c.lcr);
        EXPECT_EQ(b.peer->Settings().data_bits, c.data_bits) << int(c.lcr);
        EXPECT_EQ(b.peer->Settings().parity, c.parity) << int(c.lcr);
        EXPECT_EQ(b.peer->Settings().stop_bits, c.stop_bits) << int(c.lcr);
    }
    b.Out(Uart::kLcr, 0x80);
    b.Out(Uart::kData, 0x01);
    b.Out(Uart::kIer, 0x00);
    b.Out(Uart::kLcr, 0x03);
    EXPECT_EQ(b.peer->Settings().baud, 115200u);
}

TEST(UartRegisters, BreakBitSendsABreakAsLongAsItWasHeld) {
    Bench b(UartType::k16450);
    b.Out(Uart::kLcr, 0x03 | Uart::kLcrBreak);
    b.now += 250'000'000;
    EXPECT_TRUE(b.peer->Breaks().empty());
    b.Out(Uart::kLcr, 0x03);
    ASSERT_EQ(b.peer->Breaks().size(), 1u);
    EXPECT_EQ(b.peer->Breaks()[0], 250'000'000);
}

TEST(UartReceive, TriggerLevelsRaiseReceivedData) {
    struct Case {
        UartType type;
        uint8_t fcr;
        int trigger;
    };
    for (const Case& c : {Case{UartType::k16450, 0xC1, 1}, Case{UartType::k16550, 0xC1, 1},
                          Case{UartType::k16550A, 0x01, 1}, Case{UartType::k16550A, 0x41, 4},
                          Case{UartType::k16550A, 0x81, 8}, Case{UartType::k16550A, 0xC1, 14}}) {
        SCOPED_TRACE(testing::Message() << int(c.type) << " fcr " << int(c.fcr));
        Bench b(c.type);
        b.Out(Uart::kFcr, c.fcr);
        b.Out(Uart::kIer, 0x01);
        b.Out(Uart::kMcr, 0x0B);
        b.Arrive(std::string(size_t(c.trigger - 1), 'a'));
        EXPECT_EQ(b.In(Uart::kIir) & 0x0F, 0x01);
        EXPECT_FALSE(b.irq);
        b.Arrive("b");
        EXPECT_EQ(b.In(Uart::kIir) & 0x0F, 0x04);
        EXPECT_TRUE(b.irq);
        b.In(Uart::kData);
        EXPECT_EQ(b.In(Uart::kIir) & 0x0F, 0x01) << "below the trigger again";
        EXPECT_FALSE(b.irq);
        EXPECT_EQ(b.DrainRbr(), (std::string(size_t(c.trigger - 1), 'a') + "b").substr(1));
    }
}

// A serial device keeps the speed and format it was set to: the divisor and line control
// start from them, and a driver that reads them and writes them back changes nothing on the
// line.
TEST(UartRegisters, ADevicesSettingsAreWhereTheRegistersStart) {
    MemoryLineOptions o;
    o.settings = pc::host::LineSettings{2400, 7, 'E', 1};
    Bench b(UartType::k16550A, o);
    uint8_t lcr = b.In(Uart::kLcr);
    EXPECT_EQ(lcr, 0x1A) << "7 bits, even parity, 1 stop bit";
    b.Out(Uart::kLcr, uint8_t(lcr | 0x80));
    EXPECT_EQ(b.In(Uart::kData) | (b.In(Uart::kIer) << 8), 48) << "115200 / 2400";
    b.Out(Uart::kLcr, lcr);
    EXPECT_EQ(b.peer->SettingsChanges(), 0);
    b.Out(Uart::kLcr, 0x03);
    EXPECT_EQ(b.peer->SettingsChanges(), 1) << "a change the program makes goes to the line";
    EXPECT_EQ(b.peer->Settings().data_bits, 8);
}

// The UART takes what fits, the frontend holds the rest as a modem's buffer would, and every
// read of RBR makes room that the next byte fills: nothing is lost, and no byte waits for a look.
TEST(UartReceive, TakesWhatFitsAndLosesNothing) {
    struct Case {
        UartType type;
        uint8_t fcr;
        int holds;
    };
    for (const Case& c : {Case{UartType::k16450, 0x00, 1}, Case{UartType::k16550, 0x01, 1},
                          Case{UartType::k16550A, 0x01, 16}}) {
        Bench b(c.type);
        b.Out(Uart::kFcr, c.fcr);
        b.Out(Uart::kMcr, Uart::kMcrDtr | Uart::kMcrRts);
        b.Arrive(std::string(40, 'x'));
        EXPECT_TRUE(b.frontend->InputForDevice() == false) << "no room: nothing to feed";
        if (c.holds == 1) {
            EXPECT_EQ(b.NsToDeadline(), -1) << "full: nothing to wake for";
        }
        EXPECT_EQ(b.In(Uart::kLsr) & Uart::kLsrOverrun, 0) << "nothing was lost";
        EXPECT_EQ(b.DrainRbr(), std::string(40, 'x'));
    }
}

TEST(UartReceive, RtsLowHoldsInputOnTheHost) {
    Bench b(UartType::k16550A);
    b.Out(Uart::kMcr, Uart::kMcrDtr);
    EXPECT_TRUE(b.peer->Dtr());
    EXPECT_FALSE(b.peer->Rts());
    b.Arrive("held");
    EXPECT_EQ(b.In(Uart::kLsr) & Uart::kLsrDataReady, 0);
    EXPECT_EQ(b.peer->QueuedToUart(), 4u) << "the host keeps what RTS holds back";
    b.Out(Uart::kMcr, Uart::kMcrDtr | Uart::kMcrRts);
    b.Service();
    EXPECT_EQ(b.DrainRbr(), "held");
}

TEST(UartReceive, CharacterTimeoutFetchesAShortBurst) {
    Bench b(UartType::k16550A);
    b.Out(Uart::kLcr, 0x80);
    b.Out(Uart::kData, 12);  // 9600 baud, 8N1: 10 bits a character
    b.Out(Uart::kIer, 0);
    b.Out(Uart::kLcr, 0x03);
    b.Out(Uart::kFcr, 0xC1);
    b.Out(Uart::kIer, 0x01);
    b.Out(Uart::kMcr, 0x0B);
    b.Arrive("\x1b[B");
    EXPECT_EQ(b.In(Uart::kIir), 0xC1);
    constexpr int64_t kFourCharacters = 4 * (10 * 12 * 1'000'000'000ll / 115200);
    EXPECT_EQ(b.NsToDeadline(), kFourCharacters);
    b.now += kFourCharacters - 1;
    b.Service();
    EXPECT_EQ(b.In(Uart::kIir), 0xC1);
    b.now += 1;
    b.Service();
    EXPECT_EQ(b.In(Uart::kIir), 0xCC);
    EXPECT_TRUE(b.irq);
    EXPECT_EQ(b.In(Uart::kData), 0x1B);
    EXPECT_EQ(b.In(Uart::kIir), 0xC1) << "a read restarts the timer";
    b.now += kFourCharacters;
    EXPECT_EQ(b.In(Uart::kIir), 0xCC);
    EXPECT_EQ(b.DrainRbr(), "[B");
    b.now += 50'000'000;
    EXPECT_EQ(b.In(Uart::kIir), 0xC1) << "an empty FIFO has no time-out";
}

// A socket's bytes come as the host has them, not at a line's speed: a burst has ended when
// nothing more is there, and the time-out does not make a caller's key wait four characters.
TEST(UartReceive, AnUnpacedLineEndsABurstAtOnce) {
    MemoryLineOptions o;
    o.paced = false;
    Bench b(UartType::k16550A, o);
    b.Out(Uart::kFcr, 0xC1);
    b.Out(Uart::kIer, 0x01);
    b.Out(Uart::kMcr, 0x0B);
    b.Arrive("\x1b[B");
    EXPECT_EQ(b.In(Uart::kIir), 0xCC);
    EXPECT_TRUE(b.irq);
    EXPECT_EQ(b.DrainRbr(), "\x1b[B");
}

TEST(UartReceive, LineStatusErrorsAndTheirClearing) {
    using pc::host::kRxBreak;
    using pc::host::kRxFramingError;
    using pc::host::kRxParityError;
    struct Case {
        uint8_t errors;
        uint8_t lsr;
    };
    for (const Case& c :
         {Case{kRxParityError, Uart::kLsrParity}, Case{kRxFramingError, Uart::kLsrFraming},
          Case{kRxBreak, Uart::kLsrBreak},
          Case{kRxParityError | kRxFramingError, Uart::kLsrParity | Uart::kLsrFraming}}) {
        Bench b(UartType::k16450);
        b.Out(Uart::kIer, 0x05);
        b.Out(Uart::kMcr, 0x0B);
        b.peer->SendWithErrors(c.errors & kRxBreak ? 0 : 'p', c.errors);
        b.Service();
        EXPECT_EQ(b.In(Uart::kIir), 0x06) << "line status comes before the data";
        EXPECT_EQ(b.In(Uart::kLsr) & Uart::kLsrErrors, c.lsr);
        EXPECT_EQ(b.In(Uart::kLsr) & Uart::kLsrErrors, 0) << "cleared by the read";
        EXPECT_EQ(b.In(Uart::kIir), 0x04);
        EXPECT_EQ(b.In(Uart::kData), c.errors & kRxBreak ? 0 : 'p');
    }

    // In the FIFO a byte's errors show when it reaches the top; bit 7 tells of them before.
    Bench b(UartType::k16550A);
    b.Out(Uart::kFcr, 0x01);
    b.peer->Send("ok");
    b.peer->SendWithErrors('!', kRxParityError);
    b.Service();
    EXPECT_EQ(b.In(Uart::kLsr) & (Uart::kLsrErrors | Uart::kLsrFifoError), Uart::kLsrFifoError);
    b.In(Uart::kData);
    b.In(Uart::kData);
    uint8_t lsr = b.In(Uart::kLsr);
    EXPECT_EQ(lsr & (Uart::kLsrErrors | Uart::kLsrFifoError),
              Uart::kLsrParity | Uart::kLsrFifoError);
    EXPECT_EQ(b.In(Uart::kLsr) & (Uart::kLsrErrors | Uart::kLsrFifoError), 0);
    EXPECT_EQ(b.In(Uart::kData), '!');

    // A driver that takes the byte before it looks at the status still finds the error, and
    // only once.
    Bench late(UartType::k16450);
    late.peer->SendWithErrors('?', kRxFramingError);
    late.Service();
    EXPECT_EQ(late.In(Uart::kData), '?');
    EXPECT_EQ(late.In(Uart::kLsr), Uart::kLsrFraming | Uart::kLsrThre | Uart::kLsrTemt);
    EXPECT_EQ(late.In(Uart::kLsr), Uart::kLsrThre | Uart::kLsrTemt);
}

TEST(UartReceive, OverrunInLoopback) {
    // Without a FIFO the newer byte replaces the unread one; a full FIFO keeps its 16.
    struct Case {
        UartType type;
        uint8_t fcr;
        int sent;
        std::string kept;
    };
    for (const Case& c : {Case{UartType::k16450, 0x00, 2, "B"},
                          Case{UartType::k16550A, 0x01, 17, "ABCDEFGHIJKLMNOP"}}) {
        Bench b(c.type);
        b.Out(Uart::kFcr, c.fcr);
        b.Out(Uart::kMcr, Uart::kMcrLoop);
        for (int i = 0; i < c.sent; ++i) {
            b.Out(Uart::kData, uint8_t('A' + i));
            b.uart->PumpTransmitter();
        }
        uint8_t lsr = b.In(Uart::kLsr);
        EXPECT_TRUE(lsr & Uart::kLsrOverrun);
        EXPECT_TRUE(lsr & Uart::kLsrTemt);
        EXPECT_EQ(b.DrainRbr(), c.kept);
        EXPECT_EQ(b.peer->Take(), "") << "looped back, not sent";
    }
}

TEST(UartTransmit, HoldsBytesWhileTheHostIsFull) {
    // A stalled line fills the frontend's gathering; then the UART keeps one byte in the shift
    // register and the next in THR (or 16 in the FIFO), and THRE and TEMT come back only once
    // the host took them. Nothing is lost or reordered on the way.
    struct Case {
        UartType type;
        uint8_t fcr;
        size_t holds;
    };
    for (const Case& c : {Case{UartType::k16450, 0x00, 2}, Case{UartType::k16550A, 0x01, 17}}) {
        MemoryLineOptions o;
        o.capacity = 3;
        Bench b(c.type, o);
        b.Out(Uart::kFcr, c.fcr);
        std::string sent;
        auto byte = [](size_t i) { return char('a' + i % 26); };
        // With THRE up, the transmitter takes each byte at the LSR read that follows it.
        while (sent.size() < 3 + pc::host::LineFrontend::kOutMax) {
            ASSERT_TRUE(b.In(Uart::kLsr) & Uart::kLsrThre) << sent.size();
            sent += byte(sent.size());
            b.Out(Uart::kData, uint8_t(sent.back()));
        }
        EXPECT_EQ(b.In(Uart::kLsr) & 0x60, 0x60) << "the line and the frontend took them all";
        for (size_t i = 0; i < c.holds; ++i) {
            sent += byte(sent.size());
            b.Out(Uart::kData, uint8_t(sent.back()));
            // The first byte waits in the shift register; THR (the FIFO) holds the rest.
            EXPECT_EQ(b.In(Uart::kLsr) & 0x60, i == 0 ? 0x20 : 0x00) << i;
        }
        EXPECT_FALSE(b.frontend->HasRoom());
        // Reads of the stalled transmitter's status never wait in the device: it tells the
        // machine once every eight, and the clock stays where it was.
        int64_t before = b.clock.MonotonicNs();
        b.stalls = 0;
        for (int i = 0; i < 16; ++i) b.In(Uart::kLsr);
        EXPECT_EQ(b.stalls, 2);
        EXPECT_EQ(b.clock.MonotonicNs(), before);
        std::string got;
        for (int round = 0; got.size() < sent.size() && round < 100000; ++round) {
            got += b.peer->Take();
            b.Service();
            b.In(Uart::kLsr);
        }
        EXPECT_EQ(got, sent);
        EXPECT_EQ(b.In(Uart::kLsr) & 0x60, 0x60);
    }
}

TEST(UartTransmit, TakesTheByteAtItsNextLookAndSendsTheRestAtTheEnd) {
    Bench b(UartType::k16550A);
    b.Out(Uart::kIer, 0x02);
    b.Out(Uart::kMcr, Uart::kMcrDtr | Uart::kMcrRts | Uart::kMcrOut2);
    b.In(Uart::kIir);  // the THR-empty interrupt of an empty THR, acknowledged
    EXPECT_FALSE(b.irq);
    b.Out(Uart::kData, 'a');
    EXPECT_FALSE(b.irq) << "THR is full until the transmitter looks";
    EXPECT_EQ(b.In(Uart::kIir) & 0x0F, 0x02) << "the look took it";
    EXPECT_EQ(b.peer->Take(), "a");
    // What the UART still holds when it is let go goes to the line.
    b.Out(Uart::kData, 'b');
    b.Release();
    EXPECT_EQ(b.peer->Take(), "b");
}

TEST(UartTransmit, GoneLineDiscards) {
    Bench b(UartType::k16450);
    b.peer->HangUp();
    b.Service();
    EXPECT_FALSE(b.In(Uart::kMsr) & 0x80);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(b.In(Uart::kLsr) & Uart::kLsrThre);
        b.Out(Uart::kData, 'x');
    }
    EXPECT_EQ(b.In(Uart::kLsr) & 0x60, 0x60);
}

TEST(UartInterrupts, PrioritiesAndWhatClearsEach) {
    Bench b(UartType::k16550A);
    b.Out(Uart::kFcr, 0x01);
    b.Out(Uart::kMcr, 0x0B);
    b.peer->SendWithErrors('e', pc::host::kRxFramingError);
    b.peer->SetCts(false);
    b.Service();
    b.Out(Uart::kIer, 0x0F);  // THRE is raised at once: THR is empty
    EXPECT_TRUE(b.irq);
    struct Step {
        uint8_t iir;
        uint16_t clear_by_reading;  // the register whose read ends this one
    };
    for (const Step& s : {Step{0xC6, Uart::kLsr}, Step{0xC4, Uart::kData}, Step{0xC2, Uart::kIir},
                          Step{0xC0, Uart::kMsr}}) {
        EXPECT_EQ(b.In(Uart::kIir), s.iir);
        if (s.clear_by_reading != Uart::kIir) b.In(s.clear_by_reading);
    }
    EXPECT_EQ(b.In(Uart::kIir), 0xC1);
    EXPECT_FALSE(b.irq);

    // THRE shown, but not reported since data outranks it: it stays pending.
    b.Arrive("z");
    b.In(Uart::kIir);
    b.Out(Uart::kData, 'q');
    b.Service();
    EXPECT_EQ(b.In(Uart::kIir), 0xC4);
    b.In(Uart::kData);
    EXPECT_EQ(b.In(Uart::kIir), 0xC2);
    EXPECT_EQ(b.In(Uart::kIir), 0xC1);
    // The driver's kick: IER written 0 and back raises THRE again on an empty THR.
    b.Out(Uart::kIer, 0);
    b.Out(Uart::kIer, 0x0F);
    EXPECT_EQ(b.In(Uart::kIir), 0xC2);

    // Each enable alone, with all four causes there: only its own cause interrupts.
    for (const auto& [ier, iir] : {std::pair<uint8_t, uint8_t>{0x01, 0xC4},
                                   {0x02, 0xC2},
                                   {0x04, 0xC6},
                                   {0x08, 0xC0},
                                   {0x00, 0xC1}}) {
        Bench one(UartType::k16550A);
        one.Out(Uart::kFcr, 0x01);
        one.Out(Uart::kMcr, 0x0B);
        one.peer->SendWithErrors('e', pc::host::kRxFramingError);
        one.peer->SetCts(false);
        one.Service();
        one.Out(Uart::kIer, ier);
        EXPECT_EQ(one.irq, iir != 0xC1) << "IER " << int(ier);
        EXPECT_EQ(one.In(Uart::kIir), iir) << "IER " << int(ier);
    }
}

// A transmit loop's IIR read takes a short way while THR empty is the only cause: whatever
// happens between two of its bytes shows at the next read exactly as without it.
TEST(UartInterrupts, ACauseThatArrivesInATransmitLoopShowsAtItsNextRead) {
    struct Case {
        const char* what;
        void (*event)(Bench&);
        uint8_t iir;       // the read after the next byte is written
        bool irq;          // the line after that read
        uint8_t next_iir;  // the read after it
        const char* sent;  // what reached the caller
    };
    const Case cases[] = {
        {"a caller's byte", [](Bench& b) { b.Arrive("k"); }, 0xC4, true, 0xC4, "abc"},
        {"a framing error",
         [](Bench& b) {
             b.peer->SendWithErrors('e', pc::host::kRxFramingError);
             b.Service();
         },
         0xC6, true, 0xC6, "abc"},
        // THR empty outranks the modem status, which is still there after it.
        {"CTS drops",
         [](Bench& b) {
             b.peer->SetCts(false);
             b.Service();
         },
         0xC2, true, 0xC0, "abc"},
        {"THR empty disabled", [](Bench& b) { b.Out(Uart::kIer, 0x0D); }, 0xC1, false, 0xC1, "abc"},
        {"OUT2 off", [](Bench& b) { b.Out(Uart::kMcr, 0x03); }, 0xC2, false, 0xC1, "abc"},
        {"a caller's byte with OUT2 off",
         [](Bench& b) {
             b.Out(Uart::kMcr, 0x03);
             b.Arrive("k");
         },
         0xC4, false, 0xC4, "abc"},
        {"loopback", [](Bench& b) { b.Out(Uart::kMcr, 0x1B); }, 0xC4, false, 0xC4, "ab"},
        // A resident FOSSIL takes the line: the transmitter holds its byte.
        {"cut off", [](Bench& b) { b.uart->CutOff(true); }, 0xC2, false, 0xC1, "ab"},
    };
    for (const Case& c : cases) {
        Bench b(UartType::k16550A);
        b.Out(Uart::kFcr, 0x01);
        b.Out(Uart::kMcr, 0x0B);
        b.Out(Uart::kIer, 0x0F);
        EXPECT_EQ(b.In(Uart::kIir), 0xC2) << c.what;
        for (char ch : std::string("ab")) {  // the loop: a byte, then the look that takes it
            b.Out(Uart::kData, uint8_t(ch));
            EXPECT_EQ(b.In(Uart::kIir), 0xC2) << c.what;
            EXPECT_FALSE(b.irq) << c.what;
        }
        c.event(b);
        b.Out(Uart::kData, 'c');
        EXPECT_EQ(b.In(Uart::kIir), c.iir) << c.what;
        EXPECT_EQ(b.irq, c.irq) << c.what;
        EXPECT_EQ(b.In(Uart::kIir), c.next_iir) << c.what;
        EXPECT_EQ(b.peer->Take(), c.sent) << c.what;
    }
}

TEST(UartInterrupts, Out2GatesTheIrq) {
    Bench b(UartType::k16450);
    b.Out(Uart::kIer, 0x01);
    b.Arrive("a");
    EXPECT_EQ(b.In(Uart::kIir), 0x04);
    EXPECT_FALSE(b.irq);
    b.Out(Uart::kMcr, 0x0B);
    EXPECT_TRUE(b.irq);
    b.Out(Uart::kMcr, 0x03);
    EXPECT_FALSE(b.irq);
    b.Out(Uart::kMcr, 0x0B);
    b.In(Uart::kData);
    EXPECT_FALSE(b.irq);
}

TEST(UartModemStatus, ChangeBits) {
    struct Case {
        const char* what;
        void (*change)(MemoryLinePeer&);
        uint8_t msr;  // after the change
    };
    const Case cases[] = {
        {"CTS drops", [](MemoryLinePeer& p) { p.SetCts(false); }, 0xA1},
        {"DSR drops", [](MemoryLinePeer& p) { p.SetDsr(false); }, 0x92},
        {"carrier drops", [](MemoryLinePeer& p) { p.SetCarrier(false); }, 0x38},
        {"ring starts: no change bit", [](MemoryLinePeer& p) { p.SetRing(true); }, 0xF0},
    };
    for (const Case& c : cases) {
        Bench b(UartType::k16550A);
        EXPECT_EQ(b.In(Uart::kMsr), 0xB0) << "CTS, DSR and carrier up";
        b.Out(Uart::kIer, 0x08);
        b.Out(Uart::kMcr, 0x0B);
        c.change(*b.peer);
        b.Service();
        EXPECT_EQ(b.irq, (c.msr & 0x0F) != 0) << c.what;
        EXPECT_EQ(b.In(Uart::kMsr), c.msr) << c.what;
        EXPECT_EQ(b.In(Uart::kMsr), c.msr & 0xF0) << c.what << ": cleared by the read";
        EXPECT_FALSE(b.irq);
    }
    Bench b(UartType::k16550A);
    b.peer->SetRing(true);
    b.Service();
    b.In(Uart::kMsr);
    b.peer->SetRing(false);
    b.Service();
    EXPECT_EQ(b.In(Uart::kMsr), 0xB4) << "the ring's trailing edge";
}

TEST(UartLoopback, OutputsToInputsAndTransmitterToReceiver) {
    Bench b(UartType::k16550A);
    b.Out(Uart::kMcr, 0x0B);
    b.In(Uart::kMsr);
    struct Case {
        uint8_t mcr;
        uint8_t msr;
    };
    // DTR -> DSR, RTS -> CTS, OUT1 -> RI, OUT2 -> DCD; the first from CTS, DSR and carrier up.
    for (const Case& c : {Case{0x10, 0x0B}, Case{0x11, 0x22}, Case{0x13, 0x31}, Case{0x14, 0x43},
                          Case{0x18, 0x8C}, Case{0x1F, 0xF3}}) {
        b.Out(Uart::kMcr, c.mcr);
        EXPECT_EQ(b.In(Uart::kMsr), c.msr) << int(c.mcr);
    }
    EXPECT_TRUE(b.peer->Dtr() && b.peer->Rts()) << "the line keeps its outputs";
    b.Out(Uart::kIer, 0x01);
    b.Out(Uart::kData, 'L');
    EXPECT_EQ(b.In(Uart::kLsr) & 0x61, 0x61);
    EXPECT_EQ(b.In(Uart::kIir) & 0x0F, 0x04);
    EXPECT_FALSE(b.irq) << "the output pins, OUT2 among them, are inactive";
    EXPECT_EQ(b.In(Uart::kData), 'L');
    b.Out(Uart::kLcr, 0x43);
    EXPECT_EQ(b.In(Uart::kLsr) & Uart::kLsrBreak, Uart::kLsrBreak);
    EXPECT_EQ(b.In(Uart::kData), 0);
    b.Out(Uart::kLcr, 0x03);
    EXPECT_TRUE(b.peer->Breaks().empty());
    b.Arrive("w");
    EXPECT_EQ(b.In(Uart::kLsr) & Uart::kLsrDataReady, 0) << "the line is cut off";
    b.Out(Uart::kMcr, 0x01);
    EXPECT_FALSE(b.peer->Rts()) << "leaving loopback, the line hears of RTS";
    b.Out(Uart::kMcr, 0x0B);
    b.Service();
    EXPECT_EQ(b.DrainRbr(), "w");
    EXPECT_EQ(b.peer->Take(), "");
}

// The machine: a UART at its COM address, its IRQ through the PIC to the handler a program
// installed, as a driver runs it.
struct Com1 {
    explicit Com1(UartType type, size_t capacity = 4096) {
        pc::MachineConfig c = testpc::HeadlessConfig();
        c.uart_type = type;
        MemoryLineOptions o;
        o.capacity = capacity;
        o.clock = [] { return pc::M().NowNs(); };
        auto pair = MakeMemoryLinePair(std::move(o));
        peer.emplace(pair.peer);
        c.com_lines[1] = std::move(pair.line);
        machine = std::make_unique<pc::Machine>(std::move(c));
        static_cast<pc::ManualClock&>(machine->clock()).SetIdleStepTicks(1);
        machine->cpu().SetVector(0x0C,
                                 machine->cpu().AddHandler([this](pc::Registers&) { Isr(); }));
    }

    // The interrupt handler of a driver: every source until IIR shows none, then the EOI.
    void Isr() {
        ++interrupts;
        if (pc::M().cpu().InterruptsEnabled()) ++enabled_inside;
        for (int guard = 0; guard < 1000; ++guard) {
            uint8_t iir = pc::InByte(kBase + 2);
            if (iir & 0x01) break;
            switch (iir & 0x0E) {
                case 0x06:
                    pc::InByte(kBase + 5);
                    break;
                case 0x04:
                case 0x0C:
                    do received += char(pc::InByte(kBase));
                    while (pc::InByte(kBase + 5) & 0x01);
                    break;
                case 0x02:
                    if (sent < to_send.size())
                        pc::OutByte(kBase, uint8_t(to_send[sent++]));
                    else
                        pc::OutByte(kBase + 1, 0x0D);
                    break;
                case 0x00:
                    modem_status.push_back(pc::InByte(kBase + 6));
                    break;
            }
        }
        pc::OutByte(0x20, 0x20);
    }

    void Open(uint8_t fcr) {
        bool was = pc::DisableInterrupts();
        pc::OutByte(kBase + 2, fcr);
        pc::OutByte(kBase + 1, 0x0D);
        pc::OutByte(kBase + 4, 0x0B);
        pc::OutByte(0x21, uint8_t(pc::InByte(0x21) & ~0x10));
        pc::RestoreInterrupts(was);
    }

    static constexpr uint16_t kBase = 0x3F8;
    std::optional<MemoryLinePeer> peer;
    std::unique_ptr<pc::Machine> machine;
    std::string received, to_send;
    size_t sent = 0;
    int interrupts = 0, enabled_inside = 0;
    std::vector<uint8_t> modem_status;
};

TEST(UartMachine, ReceivesThroughTheInterruptHandler) {
    struct Case {
        UartType type;
        uint8_t fcr;
    };
    for (const Case& c : {Case{UartType::k16450, 0x00}, Case{UartType::k16550A, 0xC1},
                          Case{UartType::k16550A, 0x01}}) {
        SCOPED_TRACE(int(c.type));
        Com1 com(c.type);
        com.Open(c.fcr);
        std::string text;
        for (int i = 0; i < 300; ++i) text += char('!' + i % 90);
        com.peer->Send(text);
        com.machine->ReleaseTimeSlice();
        // The last bytes below the trigger level wait for the FIFO's time-out.
        if (com.received.size() < text.size()) com.machine->ReleaseTimeSlice();
        EXPECT_EQ(com.received, text);
        EXPECT_EQ(com.enabled_inside, 0);
        EXPECT_TRUE(com.machine->cpu().InterruptsEnabled());
        EXPECT_EQ(pc::InByte(Com1::kBase + 5) & Uart::kLsrErrors, 0);
    }
}

TEST(UartMachine, TransmitsAsFastAsTheHostTakes) {
    Com1 com(UartType::k16550A, 1000);
    com.Open(0xC1);
    for (int i = 0; i < 5000; ++i) com.to_send += char(i * 7);
    pc::OutByte(Com1::kBase + 1, 0x0F);  // the kick: THR is empty
    std::string got = com.peer->Take();
    EXPECT_EQ(got.size(), 1000u) << "the host's buffer filled, the rest waits";
    EXPECT_EQ(com.sent, 5000u) << "the frontend holds what the host has no room for";
    for (int round = 0; round < 20 && got.size() < com.to_send.size(); ++round) {
        com.machine->Look();
        got += com.peer->Take();
    }
    EXPECT_EQ(got, com.to_send);
    EXPECT_EQ(pc::InByte(Com1::kBase + 5) & 0x60, 0x60);
}

// A program answering input it took, whose output waits for a caller who takes nothing: its
// releases wait for the host (the virtual clock moves by the waits) and do not use up the
// releases it is owed for that input; once the caller takes again, every release goes on at
// once while the program has output to send.
TEST(UartMachine, ReleasesWhileOutputWaitsWaitForTheHost) {
    Com1 com(UartType::k16550A, 64);
    com.Open(0xC1);
    com.to_send.assign(20000, 'x');
    pc::OutByte(Com1::kBase + 1, 0x0F);  // the kick: THR is empty
    pc::Clock& clock = com.machine->clock();
    size_t stuck = com.sent;
    ASSERT_LT(stuck, com.to_send.size()) << "the frontend never filled";
    com.peer->Send("12345");
    for (int i = 0; i < 5 && com.received.empty(); ++i) com.machine->ReleaseTimeSlice();
    ASSERT_EQ(com.received, "12345");
    com.machine->ReleaseTimeSlice();  // sees the input taken
    for (int i = 0; i < 10; ++i) {
        int64_t before = clock.MonotonicNs();
        com.machine->ReleaseTimeSlice();
        EXPECT_GT(clock.MonotonicNs(), before) << "release " << i << " waits for the host";
    }
    EXPECT_EQ(com.sent, stuck);
    std::string got;
    for (int i = 0; i < 10000 && got.size() < com.to_send.size(); ++i) {
        got += com.peer->Take();
        int64_t before = clock.MonotonicNs();
        size_t sent = com.sent;
        com.machine->ReleaseTimeSlice();
        if (sent < com.to_send.size()) {
            ASSERT_EQ(clock.MonotonicNs(), before) << "the room the caller made is used at once";
        }
    }
    EXPECT_EQ(got, com.to_send);
}

// A program that waits for THR with interrupts off, on a line that takes nothing for a while:
// the machine waits for the host between its reads (the virtual clock moves by the waits),
// and once the caller takes again every byte arrives in order.
TEST(UartMachine, ASpinOnAStalledTransmitterWaitsInTheMachine) {
    Com1 com(UartType::k16550A, 16);
    pc::Clock& clock = com.machine->clock();
    bool was = pc::DisableInterrupts();
    auto thre = [] { return pc::InByte(Com1::kBase + 5) & Uart::kLsrThre; };
    std::string sent;
    auto send = [&] {
        sent += char('a' + sent.size() % 26);
        pc::OutByte(Com1::kBase, uint8_t(sent.back()));
    };
    while (sent.size() < 100000 && thre()) send();
    ASSERT_LT(sent.size(), 100000u) << "the line never filled";
    int64_t before = clock.MonotonicNs();
    for (int i = 0; i < 80 && !thre(); ++i) {
    }
    EXPECT_GE(clock.MonotonicNs() - before, 9 * 10'000'000) << "nine waits of 10 ms";
    std::string got = com.peer->Take();
    while (sent.size() < 40000) {
        while (!thre()) got += com.peer->Take();
        send();
    }
    pc::RestoreInterrupts(was);
    for (int i = 0; i < 10000 && got.size() < sent.size(); ++i) {
        com.machine->Look();
        got += com.peer->Take();
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

TEST(UartMachine, CarrierLossInterrupts) {
    Com1 com(UartType::k16550A);
    com.Open(0xC1);
    com.peer->SetCarrier(false);
    com.machine->Look();
    ASSERT_EQ(com.modem_status.size(), 1u);
    EXPECT_EQ(com.modem_status[0], 0x38);
}

TEST(UartMachine, PortsAndTheBiosTable) {
    pc::MachineConfig c = testpc::HeadlessConfig();
    c.com_lines[2] = MakeMemoryLinePair().line;
    c.com_lines[6] = MakeMemoryLinePair().line;
    pc::Machine m(std::move(c));
    EXPECT_EQ(m.mem().BdaWord(0), 0);
    EXPECT_EQ(m.mem().BdaWord(2), 0x2F8);
    EXPECT_EQ(m.mem().BdaWord(4), 0);
    EXPECT_EQ((m.mem().BdaWord(pc::bda::kEquipment) >> 9) & 7, 1);
    EXPECT_EQ(m.uart(1), nullptr);
    ASSERT_NE(m.uart(6), nullptr);
    for (uint16_t reg = 0; reg < 8; ++reg) EXPECT_EQ(pc::InByte(0x3F8 + reg), 0xFF);
    pc::OutByte(0x2F8 + 7, 0x5A);
    pc::OutByte(0x4228 + 7, 0xA5);
    EXPECT_EQ(pc::InByte(0x2F8 + 7), 0x5A);
    EXPECT_EQ(pc::InByte(0x4228 + 7), 0xA5);
}

TEST(UartMachine, TypeFromTheEnvironment) {
    struct Case {
        const char* value;
        UartType type;
    };
    for (const Case& c :
         {Case{"PC_UART=8250", UartType::k8250}, Case{"PC_UART=16450", UartType::k16450},
          Case{"PC_UART=16550", UartType::k16550}, Case{"PC_UART=16550a", UartType::k16550A},
          Case{"PC_UART=", UartType::k16550A}, Case{"HOME=/", UartType::k16550A}}) {
        char* envp[] = {const_cast<char*>(c.value), nullptr};
        char arg0[] = "speedgate";
        char* argv[] = {arg0, nullptr};
        EXPECT_EQ(pc::MachineConfig::FromHost(1, argv, envp).uart_type, c.type) << c.value;
    }
}

}  // namespace
