// An 8250-family UART on the bus: 8250B, 16450, 16550 and 16550A, register for register as a
// driver sees them, with the host's frontend (pc/host/device_frontend.h) behind its pins.
//
// Registers (offsets from the base): 0 RBR/THR (DLL with LCR bit 7), 1 IER (DLM), 2 IIR/FCR,
// 3 LCR, 4 MCR, 5 LSR, 6 MSR, 7 scratch. The types differ where drivers tell them apart: the
// 8250B has no scratch register (it reads 0xFF whatever was written); the 16450 has one but
// no FIFO; the 16550 takes the FIFO enable (IIR bits 6-7 read 10b) but its FIFO does not work,
// so it goes on as a 16450; the 16550A has working 16-byte FIFOs with the trigger levels 1,
// 4, 8 and 14, the character time-out and IIR bits 6-7 = 11b.
//
// The device is pure: its state, its register reads and writes, and Update, which derives the
// interrupt line from the state after every change. It never calls the host; its frontend
// gathers what it sends, feeds it what arrives and waits for room when it must.
//
// The line runs as fast as the frontend takes the bytes: the transmitter takes a byte from the
// holding register at its next look (a read of IIR or LSR, or a safe point that looks at the
// devices) and the shift register hands it on as soon as the frontend has room, so THRE and
// TEMT come back as soon as the byte left, and never before it left the holding register. A
// frontend without room holds the byte in the shift register and the next in the holding
// register, as a stalled transmitter does. The receiver takes from the frontend only what it
// has room for, so a full FIFO leaves the input with the host rather than losing it.
//
// On a PC the UART's interrupt output reaches the bus through a gate that OUT2 opens. In
// loopback the output pins are forced inactive, so that gate is closed too; DTR and RTS
// are then looped to the modem inputs rather than sent to the line, which keeps its last
// outputs (a short loopback test does not hang a caller up).
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "pc/host/device_frontend.h"
#include "pc/io_bus.h"

namespace pc {

enum class UartType : uint8_t { k8250, k16450, k16550, k16550A };

class Uart final : public IoDevice, public host::LineDevice {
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

    // frontend: the line behind the pins, which starts the registers from what the line has
    // of its own. now_ns: the machine's monotonic time as of its last look at the clock, for
    // the character time-out. irq: the level of the UART's interrupt output, told on changes.
    // stalled: the program spins on LSR while the transmitter cannot move (the frontend has
    // no room); the machine waits for the host at its next port access or safe point.
    Uart(UartType type, host::DeviceFrontend& frontend, const int64_t* now_ns,
         std::function<void(bool)> irq, std::function<void()> stalled = {});
    ~Uart() override;
    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    uint8_t Read(uint16_t offset) override {
        uint8_t v;
        switch (offset & 7) {
            case kLsr:
                v = ReadLsr();
                break;
            case kIir:
                v = ReadIir();
                break;
            default:
                v = ReadRegister(offset);
        }
        CheckDerived();
        return v;
    }
    void Write(uint16_t offset, uint8_t value) override {
        switch (offset & 7) {
            case kData:
                WriteData(value);
                break;
            case kIer:
                WriteIer(value);
                break;
            default:
                WriteRegister(offset, value);
        }
        CheckDerived();
    }
    // The registers a driver's transmit loop uses (IIR, LSR, THR, and IER written with what it
    // holds) have functions of their own on the bus, with a short way for that loop; the rest
    // go through Read and Write.
    Reader ReaderAt(uint16_t offset) const override;
    Writer WriterAt(uint16_t offset) const override;
    // LSR is quiet while nothing waits to move, nothing has arrived and no error is latched
    // (it reads THRE and TEMT); IER is quiet while DLAB is clear.
    const uint16_t* QuietAt(uint16_t offset) const override;

    // The transmitter looks: what the holding register and the FIFO hold moves on toward the
    // frontend as far as it has room.
    void PumpTransmitter() {
        if (s_.tsr_full || s_.tx_count > 0) {
            ShiftOut();
            Update();
        }
        CheckDerived();
    }
    // The time moved (the machine's now): the FIFO's character time-out may fall due.
    void Tick() {
        LookAtTimeout();
        CheckDerived();
    }
    // When the character time-out falls due by itself, on the machine's clock; -1 for never.
    int64_t NextDeadlineNs() const;
    // The transmitter holds bytes that have not reached the frontend (and could reach it).
    bool Transmitting() const { return !cut_off_ && (s_.tsr_full || s_.tx_count > 0); }
    // A resident FOSSIL takes the line (true) and gives it back (false). Cut off, the UART
    // hears nothing, sets nothing on the line and its transmitter holds what it is given;
    // given the line back, it takes the speed, format, DTR and RTS that the line has now, as
    // the FOSSIL left them in the registers, and hears the modem inputs as they are.
    void CutOff(bool cut);
    bool IsCutOff() const { return cut_off_; }
    // Bytes the program has read from RBR, ever: the time-slice release counts a program that
    // has just taken input as busy.
    uint64_t BytesTaken() const { return bytes_taken_; }

    // The frontend's side.
    size_t RoomForInput() const override;
    void Input(const uint8_t* data, const uint8_t* errors, size_t n) override;
    void InputsChanged(const host::ModemInputs& inputs) override;

    UartType type() const { return type_; }
    bool IrqLine() const { return irq_level_; }

  private:
    struct RxByte {
        uint8_t data;
        uint8_t errors;  // parity, framing and break as in LSR
    };
    // Everything a UART keeps. The interrupt identification and the IRQ's level are not in
    // it: Identify derives them from it.
    struct State {
        // As the board leaves the port when it starts a door: DTR and RTS up, 115200 8N1,
        // unless the line says otherwise (Uart's constructor).
        uint8_t ier = 0, fcr = 0, lcr = 0x03, mcr = kMcrDtr | kMcrRts, msr = 0, scratch = 0;
        uint8_t dll = 1, dlm = 0;
        uint8_t lsr_errors = 0;  // OE, PE, FE, BI as latched for the next LSR read
        uint8_t rx_trigger = 1;  // the receive FIFO's trigger level for the FCR last written
        uint8_t last_rbr = 0;
        std::array<RxByte, kFifoSize> rx{};
        int rx_head = 0, rx_count = 0;
        std::array<uint8_t, kFifoSize> tx{};
        int tx_head = 0, tx_count = 0;
        bool tsr_full = false;
        uint8_t tsr = 0;
        bool thre_pending = true;  // THR empty: until IIR reports it or THR is written
        bool timeout_pending = false;
        int64_t rx_activity_ns = 0;  // the last byte into or out of the receive FIFO
    };

    bool FifoWorks() const { return fifo_works_; }
    int RxCapacity() const { return FifoWorks() ? kFifoSize : 1; }
    int TxCapacity() const { return FifoWorks() ? kFifoSize : 1; }
    bool Loopback() const { return s_.mcr & kMcrLoop; }
    int RxTrigger() const;
    int64_t CharacterNs() const;
    // The receive FIFO's time-out: four character times after the last byte, on a line whose
    // bytes come at its speed. A line that has them as the host does (a socket) has ended its
    // burst when the frontend has no more: the time-out is due at once.
    int64_t TimeoutNs() const { return fe_.Paced() ? 4 * CharacterNs() : 0; }
    host::LineSettings Settings() const;
    // The registers take what the line is set to.
    void Adopt(const host::LineSettings& settings, const host::ModemOutputs& outputs);

    // The interrupt identification the state gives (IIR as it would read now). Highest
    // priority first: line status, received data (or the time-out, at the same level), THR
    // empty, modem status. The trigger is at least 1, so reaching it means data.
    uint8_t Identify() const {
        uint8_t ier = s_.ier;
        if ((ier & 0x04) && (s_.lsr_errors & kLsrErrors)) return fifo_bits_ | 0x06;
        if (ier & 0x01) {
            if (s_.timeout_pending) return fifo_bits_ | 0x0C;
            if (s_.rx_count >= s_.rx_trigger) return fifo_bits_ | 0x04;
        }
        if ((ier & 0x02) && s_.thre_pending) return fifo_bits_ | 0x02;
        if ((ier & 0x08) && (s_.msr & 0x0F)) return fifo_bits_;
        return fifo_bits_ | 0x01;
    }
    // The IRQ output follows the state: called after every change. OUT2 gates it onto the
    // bus; in loopback it stays off the bus.
    void Update() { Follow(Identify()); }
    void Follow(uint8_t iir) {
        bool level = LevelFor(iir);
        if (level != irq_level_) Raise(level);
        thr_only_ = ThrOnly();
        lsr_quiet_ = LsrQuiet();
        ier_quiet_ = IerQuiet();
    }
    bool LevelFor(uint8_t iir) const {
        return !(iir & 0x01) && (s_.mcr & (kMcrOut2 | kMcrLoop)) == kMcrOut2;
    }
    // The caches of the short ways, each a function of the state alone, as Identify is:
    // Follow keeps all three, and a short way that changes the state takes the one its change
    // touches from the same function. Debug builds check them after every access
    // (CheckDerived).
    bool ThrOnly() const {
        return !irq_level_ && (s_.ier & 0x02) && s_.rx_count == 0 &&
               !(s_.lsr_errors & kLsrErrors) && !(s_.msr & 0x0F) && !(s_.mcr & kMcrLoop) &&
               !cut_off_;
    }
    uint16_t LsrQuiet() const {
        return !s_.tsr_full && s_.tx_count == 0 && s_.rx_count == 0 && s_.lsr_errors == 0
                   ? uint16_t(kLsrThre | kLsrTemt)
                   : kNotQuiet;
    }
    uint16_t IerQuiet() const { return (s_.lcr & kLcrDlab) ? kNotQuiet : s_.ier; }
#ifdef NDEBUG
    void CheckDerived() const {}
#else
    // The line and the three caches are what the state gives.
    void CheckDerived() const;
#endif
    [[gnu::noinline]] void Raise(bool level);
    uint8_t Lsr() const {
        uint8_t v = s_.lsr_errors;
        if (s_.tx_count == 0) v |= s_.tsr_full ? kLsrThre : kLsrThre | kLsrTemt;
        if (s_.rx_count > 0) {
            v |= kLsrDataReady;
            if (fifo_works_ && FifoHoldsErrors()) v |= kLsrFifoError;
        }
        return v;
    }
    bool FifoHoldsErrors() const;
    [[gnu::noinline]] uint8_t ReadRegister(uint16_t offset);
    [[gnu::noinline]] void WriteRegister(uint16_t offset, uint8_t value);
    // The transmitter looks: the byte in THR goes on to the frontend when that is all there
    // is to do; anything else takes ShiftOut.
    void TransmitterLooks() {
        if (!s_.tsr_full && s_.tx_count == 1 && !(s_.mcr & kMcrLoop) && !cut_off_ &&
            fe_.HasRoom()) {
            uint8_t byte = s_.tx[size_t(s_.tx_head)];
            s_.tx_head = (s_.tx_head + 1) & (kFifoSize - 1);
            s_.tx_count = 0;
            s_.thre_pending = true;
            fe_.Put(byte);
        } else if (s_.tsr_full || s_.tx_count > 0) {
            ShiftOut();
        }
    }
    uint8_t ReadIir() {
        // A transmit loop's look, the common read: THR's byte goes on to the frontend, THR
        // empty is the only cause there is, and this read acknowledges it. Nothing else is
        // pending, so the line was low and stays low.
        if (thr_only_ && s_.tx_count == 1 && !s_.tsr_full && fe_.HasRoom()) {
            uint8_t byte = s_.tx[size_t(s_.tx_head)];
            s_.tx_head = (s_.tx_head + 1) & (kFifoSize - 1);
            s_.tx_count = 0;
            s_.thre_pending = false;
            // Nothing waits to move, and THR empty as the only cause means nothing received
            // and no error latched: LSR is quiet (LsrQuiet, without asking it again).
            lsr_quiet_ = kLsrThre | kLsrTemt;
            fe_.Put(byte);
            return uint8_t(fifo_bits_ | 0x02);
        }
        return ReadIirSlow();
    }
    void LookAtTimeout() {
        if (FifoWorks() && s_.rx_count > 0 && !s_.timeout_pending) CheckTimeout();
    }
    [[gnu::noinline]] uint8_t ReadIirSlow() {
        TransmitterLooks();
        LookAtTimeout();
        uint8_t v = Identify();
        // Reading IIR is what acknowledges a THR-empty interrupt, when it is the one shown;
        // below it only the modem status is left to ask.
        if ((v & 0x0F) != 0x02) {
            Follow(v);
            return v;
        }
        s_.thre_pending = false;
        Follow((s_.ier & 0x08) && (s_.msr & 0x0F) ? fifo_bits_ : uint8_t(fifo_bits_ | 0x01));
        return v;
    }
    [[gnu::noinline]] uint8_t ReadLsrSlow();
    // LSR with nothing to move and no errors to end cannot change the interrupt: a receive
    // loop's read (with nothing received it is quiet, and the bus answers it).
    uint8_t ReadLsr() {
        if (!s_.tsr_full && s_.tx_count == 0 && s_.lsr_errors == 0) return Lsr();
        return ReadLsrSlow();
    }
    void WriteData(uint8_t value) {
        if (s_.lcr & kLcrDlab)
            WriteRegister(kData, value);
        else
            WriteThr(value);
    }
    void WriteIer(uint8_t value) {
        if ((s_.lcr & kLcrDlab) || (value & 0x0F) != s_.ier) WriteRegister(kIer, value);
    }
    void WriteThr(uint8_t value) {
        if (s_.tx_count < TxCapacity()) {
            s_.tx[size_t((s_.tx_head + s_.tx_count) & (kFifoSize - 1))] = value;
            ++s_.tx_count;
        } else if (!fifo_works_) {
            // A write to a full holding register replaces its byte.
            s_.tx[size_t(s_.tx_head)] = value;
        }
        lsr_quiet_ = kNotQuiet;  // the holding register has a byte to move
        // The transmitter takes the byte at its next look (a read of IIR or LSR, or the next
        // safe point that looks at the devices), as a real one takes it a bit time later: a
        // driver that fills its ring while the UART is busy gets to send the ring from one
        // interrupt, and a burst written into the FIFO moves on in one piece. Only a THR-empty
        // interrupt that was pending can end here: the line moves only if it was up.
        bool was_pending = s_.thre_pending;
        s_.thre_pending = false;
        if (was_pending && irq_level_) Update();
    }
    uint8_t LoopedInputs() const;
    void SetModemInputs(uint8_t bits);
    void Receive(uint8_t data, uint8_t errors);
    void LatchTopErrors();
    void LoadShiftRegister();
    [[gnu::noinline]] void ShiftOut();
    [[gnu::noinline]] void CheckTimeout();
    void SendOutputs();

    UartType type_;
    host::DeviceFrontend& fe_;
    const int64_t* now_;
    std::function<void(bool)> irq_;
    std::function<void()> stalled_;
    State s_;
    // Derived from FCR when it is written: whether the FIFO works, and IIR's FIFO bits.
    bool fifo_works_ = false;
    uint8_t fifo_bits_ = 0;
    bool irq_level_ = false;
    // THR empty is all the UART can interrupt for: its interrupt enabled, no other cause, the
    // line low, the transmitter on the line. Follow derives it with the line, after every
    // change, and a transmit loop's IIR read then takes the short way.
    bool thr_only_ = false;
    // What the bus answers for LSR and IER without a call while they are quiet (QuietAt),
    // kept by Follow with the line, and by the transmit loop's short ways.
    uint16_t lsr_quiet_ = kNotQuiet;
    uint16_t ier_quiet_ = kNotQuiet;
    // LSR reads in a row that found the transmitter stalled on a frontend without room.
    static constexpr int kSpinReads = 8;
    int stalled_reads_ = 0;
    uint64_t bytes_taken_ = 0;
    bool cut_off_ = false;
};

}  // namespace pc
