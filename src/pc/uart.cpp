#include "pc/uart.h"

#include <algorithm>
#include <cassert>

namespace pc {

namespace {

constexpr uint8_t kParityLcr[8] = {'N', 'O', 'N', 'E', 'N', 'M', 'N', 'S'};

// The line control bits for a format (data bits, parity, stop bits).
uint8_t LcrFor(const host::LineSettings& s) {
    uint8_t lcr = uint8_t(std::clamp<int>(s.data_bits, 5, 8) - 5);
    if (s.stop_bits >= 2) lcr |= 0x04;
    switch (s.parity) {
        case 'O':
            lcr |= 0x08;
            break;
        case 'E':
            lcr |= 0x18;
            break;
        case 'M':
            lcr |= 0x28;
            break;
        case 'S':
            lcr |= 0x38;
            break;
        default:
            break;
    }
    return lcr;
}

}  // namespace

Uart::Uart(UartType type, host::DeviceFrontend& frontend, const int64_t* now_ns,
           std::function<void(bool)> irq, std::function<void()> stalled)
    : type_(type), fe_(frontend), now_(now_ns), irq_(std::move(irq)), stalled_(std::move(stalled)) {
    // A serial device keeps the speed, format and outputs it has: the registers start from
    // them, and the frontend knows them as already set.
    if (auto settings = fe_.CurrentSettings())
        Adopt(*settings, {bool(s_.mcr & kMcrDtr), bool(s_.mcr & kMcrRts)});
    if (auto outputs = fe_.CurrentOutputs())
        s_.mcr = uint8_t((outputs->dtr ? kMcrDtr : 0) | (outputs->rts ? kMcrRts : 0));
    // What the registers give is what the line has: only a change the program makes reaches
    // it (a device faster than any divisor keeps its speed).
    fe_.Baseline(Settings(), {bool(s_.mcr & kMcrDtr), bool(s_.mcr & kMcrRts)});
    s_.rx_activity_ns = *now_;
    // The modem inputs as they are at power-on: levels, no change yet.
    const host::ModemInputs& in = fe_.Inputs();
    s_.msr = uint8_t((in.cts ? 0x10 : 0) | (in.dsr ? 0x20 : 0) | (in.ri ? 0x40 : 0) |
                     (in.dcd ? 0x80 : 0));
    fe_.Attach(this);
}

Uart::~Uart() {
    // What the transmitter holds goes on to the line after the program has let it go, as the
    // hardware goes on shifting it out.
    for (int i = 0; i <= kFifoSize && Transmitting() && !Loopback(); ++i) {
        if (!fe_.HasRoom()) fe_.Flush();
        PumpTransmitter();
    }
    fe_.Flush();
    fe_.Attach(nullptr);
}

IoDevice::Reader Uart::ReaderAt(uint16_t offset) const {
    switch (offset & 7) {
        case kLsr:
            return [](IoDevice& d, uint16_t) {
                Uart& u = static_cast<Uart&>(d);
                uint8_t v = u.ReadLsr();
                u.CheckDerived();
                return v;
            };
        case kIir:
            return [](IoDevice& d, uint16_t) {
                Uart& u = static_cast<Uart&>(d);
                uint8_t v = u.ReadIir();
                u.CheckDerived();
                return v;
            };
        default:
            return [](IoDevice& d, uint16_t offset) {
                Uart& u = static_cast<Uart&>(d);
                uint8_t v = u.ReadRegister(offset);
                u.CheckDerived();
                return v;
            };
    }
}

IoDevice::Writer Uart::WriterAt(uint16_t offset) const {
    switch (offset & 7) {
        case kData:
            return [](IoDevice& d, uint16_t, uint8_t v) {
                Uart& u = static_cast<Uart&>(d);
                u.WriteData(v);
                u.CheckDerived();
            };
        case kIer:
            return [](IoDevice& d, uint16_t, uint8_t v) {
                Uart& u = static_cast<Uart&>(d);
                u.WriteIer(v);
                u.CheckDerived();
            };
        default:
            return [](IoDevice& d, uint16_t offset, uint8_t v) {
                Uart& u = static_cast<Uart&>(d);
                u.WriteRegister(offset, v);
                u.CheckDerived();
            };
    }
}

const uint16_t* Uart::QuietAt(uint16_t offset) const {
    switch (offset & 7) {
        case kLsr:
            return &lsr_quiet_;
        case kIer:
            return &ier_quiet_;
        default:
            return IoDevice::QuietAt(offset);
    }
}

void Uart::Adopt(const host::LineSettings& settings, const host::ModemOutputs& outputs) {
    uint32_t divisor =
        settings.baud ? std::clamp<uint32_t>(kBaudClock / settings.baud, 1, 0xFFFF) : 1;
    s_.dll = uint8_t(divisor);
    s_.dlm = uint8_t(divisor >> 8);
    s_.lcr = uint8_t((s_.lcr & (kLcrBreak | kLcrDlab)) | LcrFor(settings));
    s_.mcr = uint8_t((s_.mcr & ~(kMcrDtr | kMcrRts)) | (outputs.dtr ? kMcrDtr : 0) |
                     (outputs.rts ? kMcrRts : 0));
}

void Uart::CutOff(bool cut) {
    if (cut == cut_off_) return;
    cut_off_ = cut;
    if (!cut) {
        if (!Loopback()) Adopt(fe_.Settings(), fe_.Outputs());
        fe_.Attach(this);  // cut off, it is the FOSSIL that attaches itself to the frontend
        ShiftOut();
    }
    Update();
    CheckDerived();
}

int Uart::RxTrigger() const {
    static constexpr int kLevels[4] = {1, 4, 8, 14};
    return FifoWorks() ? kLevels[s_.fcr >> 6] : 1;
}

void Uart::Raise(bool level) {
    irq_level_ = level;
    if (irq_) irq_(level);
}

int64_t Uart::CharacterNs() const {
    int64_t divisor = (s_.dlm << 8) | s_.dll;
    if (divisor == 0) divisor = 65536;  // the generator counts down from zero
    int bits = 1 + 5 + (s_.lcr & 3) + ((s_.lcr & 0x08) ? 1 : 0) + ((s_.lcr & 0x04) ? 2 : 1);
    return bits * divisor * 1'000'000'000 / kBaudClock;
}

host::LineSettings Uart::Settings() const {
    host::LineSettings s;
    uint32_t divisor = (uint32_t(s_.dlm) << 8) | s_.dll;
    s.baud = kBaudClock / (divisor == 0 ? 65536 : divisor);
    s.data_bits = uint8_t(5 + (s_.lcr & 3));
    s.stop_bits = (s_.lcr & 0x04) ? 2 : 1;
    s.parity = char(kParityLcr[(s_.lcr >> 3) & 7]);
    return s;
}

bool Uart::FifoHoldsErrors() const {
    bool error = s_.lsr_errors & (kLsrParity | kLsrFraming | kLsrBreak);
    for (int i = 0; i < s_.rx_count && !error; ++i)
        error = s_.rx[size_t((s_.rx_head + i) & (kFifoSize - 1))].errors != 0;
    return error;
}

uint8_t Uart::LoopedInputs() const {
    uint8_t mcr = s_.mcr;
    return uint8_t(((mcr & kMcrDtr) ? 0x20 : 0) | ((mcr & kMcrRts) ? 0x10 : 0) |
                   ((mcr & kMcrOut1) ? 0x40 : 0) | ((mcr & kMcrOut2) ? 0x80 : 0));
}

void Uart::SetModemInputs(uint8_t bits) {
    uint8_t old = s_.msr & 0xF0;
    uint8_t delta = 0;
    if ((old ^ bits) & 0x10) delta |= 0x01;
    if ((old ^ bits) & 0x20) delta |= 0x02;
    if ((old & 0x40) && !(bits & 0x40)) delta |= 0x04;  // the ring's trailing edge only
    if ((old ^ bits) & 0x80) delta |= 0x08;
    s_.msr = uint8_t((s_.msr & 0x0F) | delta | bits);
}

void Uart::InputsChanged(const host::ModemInputs& in) {
    if (Loopback()) return;
    SetModemInputs(uint8_t((in.cts ? 0x10 : 0) | (in.dsr ? 0x20 : 0) | (in.ri ? 0x40 : 0) |
                           (in.dcd ? 0x80 : 0)));
    Update();
    CheckDerived();
}

void Uart::LatchTopErrors() {
    // A byte's errors show in LSR when it reaches the top of the FIFO; from then on they
    // belong to LSR, which the next read of it clears.
    if (s_.rx_count == 0) return;
    RxByte& top = s_.rx[size_t(s_.rx_head)];
    s_.lsr_errors |= top.errors;
    top.errors = 0;
}

void Uart::Receive(uint8_t data, uint8_t errors) {
    errors &= kLsrParity | kLsrFraming | kLsrBreak;
    if (s_.rx_count < RxCapacity()) {
        s_.rx[size_t((s_.rx_head + s_.rx_count) & (kFifoSize - 1))] = {data, errors};
        if (++s_.rx_count == 1) LatchTopErrors();
    } else {
        // Without a FIFO the new byte replaces the unread one; a full FIFO keeps what it
        // has and the byte in the shift register is lost.
        if (!FifoWorks()) {
            s_.rx[size_t(s_.rx_head)] = {data, errors};
            LatchTopErrors();
        }
        s_.lsr_errors |= kLsrOverrun;
    }
    s_.rx_activity_ns = *now_;
    s_.timeout_pending = false;
}

size_t Uart::RoomForInput() const {
    return Loopback() ? 0 : size_t(RxCapacity() - s_.rx_count);
}

void Uart::Input(const uint8_t* data, const uint8_t* errors, size_t n) {
    for (size_t i = 0; i < n; ++i) Receive(data[i], errors[i]);
    Update();
    CheckDerived();
}

#ifndef NDEBUG
void Uart::CheckDerived() const {
    assert(irq_level_ == LevelFor(Identify()));
    assert(thr_only_ == ThrOnly());
    assert(lsr_quiet_ == LsrQuiet());
    assert(ier_quiet_ == IerQuiet());
}
#endif

void Uart::CheckTimeout() {
    if (*now_ - s_.rx_activity_ns >= TimeoutNs()) {
        s_.timeout_pending = true;
        Update();
    }
}

int64_t Uart::NextDeadlineNs() const {
    if (!FifoWorks() || s_.rx_count == 0 || s_.timeout_pending) return -1;
    return s_.rx_activity_ns + TimeoutNs();
}

void Uart::LoadShiftRegister() {
    if (s_.tsr_full || s_.tx_count == 0) return;
    s_.tsr = s_.tx[size_t(s_.tx_head)];
    s_.tx_head = (s_.tx_head + 1) & (kFifoSize - 1);
    s_.tsr_full = true;
    if (--s_.tx_count == 0) s_.thre_pending = true;
}

void Uart::ShiftOut() {
    if (Loopback()) {
        // The transmitter's output is held at mark; the byte goes to the receiver instead.
        LoadShiftRegister();
        while (s_.tsr_full) {
            s_.tsr_full = false;
            Receive(s_.tsr, 0);
            LoadShiftRegister();
        }
        return;
    }
    // Through the shift register into the frontend while it has room; a frontend without
    // room leaves a byte in the shift register and the rest in THR or the FIFO.
    LoadShiftRegister();
    while (s_.tsr_full && !cut_off_ && fe_.HasRoom()) {
        fe_.Put(s_.tsr);
        s_.tsr_full = false;
        if (s_.tx_count > 0) LoadShiftRegister();
    }
}

uint8_t Uart::ReadLsrSlow() {
    if (s_.tsr_full || s_.tx_count > 0) ShiftOut();
    // A program that waits for THR with interrupts off would spin for ever while the
    // frontend has no room: once it has read LSR a few times over without the transmitter
    // moving, the machine is told, and waits for the host before the program's next port
    // access; the device itself never waits. A single read (an interrupt handler's look at the
    // status) goes on at once.
    if (s_.tsr_full && !cut_off_ && !fe_.HasRoom()) {
        if (++stalled_reads_ >= kSpinReads) {
            stalled_reads_ = 0;
            if (stalled_) stalled_();
        }
    } else {
        stalled_reads_ = 0;
    }
    uint8_t v = Lsr();
    s_.lsr_errors = 0;
    Update();
    return v;
}

void Uart::SendOutputs() {
    if (Loopback() || cut_off_) return;
    fe_.SetOutputs({bool(s_.mcr & kMcrDtr), bool(s_.mcr & kMcrRts)});
}

uint8_t Uart::ReadRegister(uint16_t offset) {
    uint8_t v = 0xFF;
    switch (offset & 7) {
        case kLsr:
            return ReadLsrSlow();
        case kData:
            if (s_.lcr & kLcrDlab) return s_.dll;
            if (s_.rx_count > 0) {
                s_.last_rbr = s_.rx[size_t(s_.rx_head)].data;
                s_.rx_head = (s_.rx_head + 1) & (kFifoSize - 1);
                --s_.rx_count;
                ++bytes_taken_;
                LatchTopErrors();
                s_.rx_activity_ns = *now_;
                s_.timeout_pending = false;
                // The room the read made is filled from what the line holds, as the next
                // character would arrive while the program takes this one.
                fe_.FeedDevice();
            }
            v = s_.last_rbr;
            break;
        case kIer:
            return (s_.lcr & kLcrDlab) ? s_.dlm : s_.ier;
        case kLcr:
            return s_.lcr;
        case kMcr:
            return s_.mcr;
        case kMsr:
            v = s_.msr;
            s_.msr &= 0xF0;
            break;
        case kScratch:
            return type_ == UartType::k8250 ? 0xFF : s_.scratch;
    }
    Update();
    return v;
}

void Uart::WriteRegister(uint16_t offset, uint8_t value) {
    switch (offset & 7) {
        case kData:
            if (s_.lcr & kLcrDlab) {
                s_.dll = value;
                return;
            }
            WriteThr(value);
            return;
        case kIer:
            if (s_.lcr & kLcrDlab) {
                s_.dlm = value;
                return;
            }
            // Enabling the THR-empty interrupt while THR is empty raises it at once: the
            // kick that drivers give by writing IER back.
            value &= 0x0F;
            if (value == s_.ier) return;  // the same enables: nothing changes
            if ((value & 0x02) && !(s_.ier & 0x02) && s_.tx_count == 0) s_.thre_pending = true;
            s_.ier = value;
            break;
        case kFcr: {
            if (type_ != UartType::k16550 && type_ != UartType::k16550A) return;
            bool enable = value & 0x01;
            // Turning the FIFOs on or off empties both; the other bits are taken only together
            // with the enable bit.
            bool changed = enable != bool(s_.fcr & 0x01);
            if (changed || (enable && (value & 0x02))) {
                s_.rx_count = 0;
                s_.timeout_pending = false;
            }
            if ((changed || (enable && (value & 0x04))) && s_.tx_count > 0) {
                s_.tx_count = 0;
                s_.thre_pending = true;
            }
            // A driver that clears the transmit FIFO lets its output go: what the line
            // gathered and the host holds goes with it, as on a UART that holds a few bytes.
            if (enable && (value & 0x04)) fe_.DropOutput();
            s_.fcr = enable ? uint8_t(value & 0xC9) : 0;
            fifo_works_ = type_ == UartType::k16550A && enable;
            fifo_bits_ = enable ? (type_ == UartType::k16550A ? 0xC0 : 0x80) : 0;
            s_.rx_trigger = uint8_t(RxTrigger());
            fe_.FeedDevice();
            break;
        }
        case kLcr: {
            uint8_t old = s_.lcr;
            s_.lcr = value;
            if ((value & kLcrBreak) && !(old & kLcrBreak)) {
                if (Loopback())
                    Receive(0, kLsrBreak);
                else if (!cut_off_)
                    fe_.SetBreak(true);
            } else if (!(value & kLcrBreak) && (old & kLcrBreak) && !cut_off_) {
                fe_.SetBreak(false);
            }
            if (!(s_.lcr & kLcrDlab) && !cut_off_) fe_.SetSettings(Settings());
            break;
        }
        case kMcr: {
            bool was_loop = Loopback();
            s_.mcr = value & 0x1F;
            if (Loopback())
                SetModemInputs(LoopedInputs());
            else if (was_loop)
                InputsChanged(fe_.Inputs());
            SendOutputs();
            if (was_loop != Loopback()) fe_.FeedDevice();
            break;
        }
        case kScratch:
            if (type_ != UartType::k8250) s_.scratch = value;
            return;
        default:  // LSR and MSR are read-only here
            return;
    }
    Update();
}

}  // namespace pc
