// An 8250-family UART on the bus: 8250B, 16450, 16550 and 16550A, register for register as a
// driver sees them, with a host line behind the pins.
//
// Registers (offsets from the base): 0 RBR/THR (DLL with LCR bit 7), 1 IER (DLM), 2 IIR/FCR,
// 3 LCR, 4 MCR, 5 LSR, 6 MSR, 7 scratch. The types differ where drivers tell them apart: the
// 8250B has no scratch register (it reads 0xFF whatever was written); the 16450 has one but
// no FIFO; the 16550 takes the FIFO enable (IIR bits 6-7 read 10b) but its FIFO does not work,
// so it goes on as a 16450; the 16550A has working 16-byte FIFOs with the trigger levels 1,
// 4, 8 and 14, the character time-out and IIR bits 6-7 = 11b.
//
// The line runs as fast as the host takes the bytes: the transmitter takes a byte from the
// holding register at its next look (a read of IIR or LSR, or a safe point that looks at
// the host) and the shift register hands it on as soon as the line has room, so THRE and
// TEMT come back as soon as the host took the byte, and never before it left the holding
// register. A line without room holds the byte in the shift register and the next in the
// holding register, as a stalled transmitter does. The receiver reads no more from the host than it has room for, so a full FIFO leaves
// the input with the host rather than losing it; RTS low in MCR stops the reading altogether.
//
// On a PC the UART's interrupt output reaches the bus through a gate that OUT2 opens. In
// loopback the output pins are forced inactive, so that gate is closed too; DTR and RTS
// are then looped to the modem inputs rather than sent to the line, which keeps its last
// outputs (a short loopback test does not hang a caller up).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "pc/host/line.h"
#include "pc/io_bus.h"

namespace pc {

enum class UartType : uint8_t { k8250, k16450, k16550, k16550A };

class Uart : public IoDevice {
  public:
    // Register offsets and bits the model and its tests use.
    enum : uint16_t {
        kData = 0,
        kIer = 1,
        kIir = 2,
        kFcr = 2,
        kLcr = 3,
        kMcr = 4,
        kLsr = 5,
        kMsr = 6,
        kScratch = 7
    };
    enum : uint8_t {
        kLsrDataReady = 0x01,
        kLsrOverrun = 0x02,
        kLsrParity = 0x04,
        kLsrFraming = 0x08,
        kLsrBreak = 0x10,
        kLsrThre = 0x20,
        kLsrTemt = 0x40,
        kLsrFifoError = 0x80,
        kLsrErrors = kLsrOverrun | kLsrParity | kLsrFraming | kLsrBreak,
    };
    enum : uint8_t {
        kMcrDtr = 0x01,
        kMcrRts = 0x02,
        kMcrOut1 = 0x04,
        kMcrOut2 = 0x08,
        kMcrLoop = 0x10
    };
    enum : uint8_t { kLcrBreak = 0x40, kLcrDlab = 0x80 };
    static constexpr int kFifoSize = 16;
    // The clock of the baud-rate generator (1.8432 MHz / 16).
    static constexpr uint32_t kBaudClock = 115200;

    // line: the host side, owned. now_ns: the machine's clock, for the character time-out.
    // irq: the level of the UART's IRQ as the bus sees it, told after every change.
    Uart(UartType type, std::unique_ptr<host::Line> line, std::function<int64_t()> now_ns,
         std::function<void(bool)> irq);

    // What the UART still holds goes on to the line after the program has let it go, as the
    // hardware goes on shifting it out: the holding register, the FIFO, the shift register
    // and what was gathered for the host, waiting for room up to kDrainNs.
    ~Uart() override { Drain(); }
    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    uint8_t Read(uint16_t offset) override;
    void Write(uint16_t offset, uint8_t value) override;

    // At a safe point: the modem inputs, the bytes waiting in the host (up to budget, and no
    // more than fit), the transmitter, and the character time-out. Returns the bytes read.
    size_t Service(size_t budget, bool now = false);
    // What the transmitter has gathered for the host goes to the line (the program is about
    // to wait, or the gathering has waited long enough).
    void FlushToHost();
    // Everything the UART holds goes to the line, waiting for room up to kDrainNs: the
    // program lets the port go, or hands the line to a child that will write to it too.
    void Drain();
    // The program is about to wait: everything the transmitter holds goes to the line now,
    // so that a caller is not kept waiting for the end of a screen.
    void BeforeWait();
    // Something the transmitter holds is still waiting for room in the host.
    bool HostFull() const { return to_host_len_ != 0; }
    // The transmitter alone: what the holding register and the FIFO hold goes to the line.
    void PumpTransmitter() {
        if (tsr_full_ || tx_count_ > 0) ShiftOut();
    }
    // The host side is waiting for something only time brings (the character time-out, a
    // line's latency): nanoseconds until then, or -1.
    int64_t NsToNextEvent() const;

    // The receiver would take bytes from the host now.
    bool CanTakeInput() const {
        return !Loopback() && (mcr_ & kMcrRts) && rx_count_ < RxCapacity();
    }

    UartType type() const { return type_; }
    host::Line& line() { return *line_; }
    bool IrqLine() const { return irq_level_; }

  private:
    struct RxByte {
        uint8_t data;
        uint8_t errors;  // parity, framing and break as in LSR
    };

    bool FifoWorks() const { return type_ == UartType::k16550A && (fcr_ & 0x01); }
    int RxCapacity() const { return FifoWorks() ? kFifoSize : 1; }
    int TxCapacity() const { return FifoWorks() ? kFifoSize : 1; }
    bool Loopback() const { return mcr_ & kMcrLoop; }
    int RxTrigger() const;
    int64_t CharacterNs() const;

    uint8_t Lsr() const;
    uint8_t Iir() const;
    uint8_t ModemInputBits() const;
    void SetModemInputs(uint8_t bits);
    void Receive(uint8_t data, uint8_t errors);
    void LoadShiftRegister();
    void ShiftOut();
    void LatchTopErrors();
    void SendOutputs();
    void SendSettings();
    void CheckTimeout() {
        if (FifoWorks() && rx_count_ > 0 && !timeout_pending_) CheckTimeoutNow();
    }
    void CheckTimeoutNow();
    // What Iir() would show as pending, without building the byte: this runs after every
    // register access.
    bool InterruptWanted() const {
        // The four sources as IER's bits, without branches: the receive trigger is at
        // least 1, so reaching it means there is data.
        unsigned sources = (thre_pending_ ? 0x02u : 0u) |
                           ((lsr_errors_ & kLsrErrors) ? 0x04u : 0u) |
                           ((timeout_pending_ || rx_count_ >= rx_trigger_) ? 0x01u : 0u) |
                           ((msr_ & 0x0F) ? 0x08u : 0u);
        return (sources & ier_) != 0 && (mcr_ & (kMcrOut2 | kMcrLoop)) == kMcrOut2;
    }
    // The IRQ line follows what is pending.
    void Update() {
        bool level = InterruptWanted();
        if (level != irq_level_) Raise(level);
    }
    void Raise(bool level);
    void WaitForHostRoom();

    static constexpr size_t kToHostMax = 16384;
    static constexpr size_t kToHostFlushAt = 4096;
    static constexpr int64_t kHostLookNs = 200'000;  // input and modem lines: 5000 looks a second
    static constexpr int64_t kHostFlushNs = 2'000'000;  // output gathered no longer than 2 ms
    static constexpr int64_t kDrainNs = 2'000'000'000;  // the most the end of a run waits

    UartType type_;
    std::unique_ptr<host::Line> line_;
    bool gathers_;  // the line asks the host: what is sent is gathered (see ShiftOut)
    std::function<int64_t()> now_ns_;
    std::function<void(bool)> irq_;

    // As the board leaves the port when it starts a door: DTR and RTS up, 115200 8N1.
    uint8_t ier_ = 0, fcr_ = 0, lcr_ = 0x03, mcr_ = kMcrDtr | kMcrRts, msr_ = 0, scratch_ = 0;
    uint8_t dll_ = 1, dlm_ = 0;
    uint8_t lsr_errors_ = 0;  // OE, PE, FE, BI as latched for the next LSR read
    int rx_trigger_ = 1;      // RxTrigger() for the FIFO control last written
    uint8_t last_rbr_ = 0;
    std::array<RxByte, kFifoSize> rx_{};
    int rx_head_ = 0, rx_count_ = 0;
    std::array<uint8_t, kFifoSize> tx_{};
    int tx_head_ = 0, tx_count_ = 0;
    bool tsr_full_ = false;
    uint8_t tsr_ = 0;
    bool thre_pending_ = true;  // the THR-empty interrupt, until IIR reports it or THR is written
    // Bytes that left the shift register for a host that is asked only now and then: one
    // system call carries many of them, as a modem's buffer would.
    std::unique_ptr<uint8_t[]> to_host_;
    size_t to_host_len_ = 0;
    int64_t host_asked_ns_ = 0;  // host monotonic time of the last look at the host's input
    int64_t host_flushed_ns_ = 0;
    bool timeout_pending_ = false;
    int64_t rx_activity_ns_ = 0;  // the last byte into or out of the receive FIFO
    int64_t break_start_ns_ = 0;
    bool irq_level_ = false;
    // What the line was last told, so that it hears only of changes.
    bool sent_dtr_ = true, sent_rts_ = true;
    host::LineSettings sent_settings_{};
    bool settings_sent_ = false;
};

}  // namespace pc
