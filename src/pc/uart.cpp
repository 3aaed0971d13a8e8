#include "pc/uart.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstring>

namespace pc {

namespace {

int64_t HostNowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

Uart::Uart(UartType type, std::unique_ptr<host::Line> line, std::function<int64_t()> now_ns,
           std::function<void(bool)> irq)
    : type_(type),
      line_(std::move(line)),
      gathers_(line_->AsksTheHost()),
      now_ns_(std::move(now_ns)),
      irq_(std::move(irq)) {
    if (gathers_) to_host_ = std::make_unique<uint8_t[]>(kToHostMax);
    host::ModemInputs in = line_->Inputs();
    msr_ = uint8_t((in.cts ? 0x10 : 0) | (in.dsr ? 0x20 : 0) | (in.ri ? 0x40 : 0) |
                   (in.dcd ? 0x80 : 0));
    rx_activity_ns_ = now_ns_();
}

void Uart::Drain() {
    if (Loopback()) return;
    int64_t deadline = HostNowNs() + kDrainNs;
    for (;;) {
        PumpTransmitter();
        FlushToHost();
        if (!tsr_full_ && tx_count_ == 0 && to_host_len_ == 0) break;
        int64_t left = deadline - HostNowNs();
        int fd = line_->PollFd();
        if (left <= 0 || fd < 0) return;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, int(std::min<int64_t>(left, 50'000'000) / 1'000'000) + 1);
    }
    line_->Drain(std::max<int64_t>(0, deadline - HostNowNs()));
}

void Uart::BeforeWait() {
    PumpTransmitter();
    FlushToHost();
}

int Uart::RxTrigger() const {
    static constexpr int kLevels[4] = {1, 4, 8, 14};
    return FifoWorks() ? kLevels[fcr_ >> 6] : 1;
}

void Uart::Raise(bool level) {
    irq_level_ = level;
    if (irq_) irq_(level);
}

int64_t Uart::CharacterNs() const {
    int64_t divisor = (dlm_ << 8) | dll_;
    if (divisor == 0) divisor = 65536;  // the generator counts down from zero
    int bits = 1 + 5 + (lcr_ & 3) + ((lcr_ & 0x08) ? 1 : 0) + ((lcr_ & 0x04) ? 2 : 1);
    return bits * divisor * 1'000'000'000 / kBaudClock;
}

uint8_t Uart::Lsr() const {
    uint8_t v = lsr_errors_;
    if (rx_count_ > 0) v |= kLsrDataReady;
    if (tx_count_ == 0) v |= kLsrThre;
    if (tx_count_ == 0 && !tsr_full_) v |= kLsrTemt;
    if (FifoWorks()) {
        bool error = lsr_errors_ & (kLsrParity | kLsrFraming | kLsrBreak);
        for (int i = 0; i < rx_count_ && !error; ++i)
            error = rx_[size_t((rx_head_ + i) & (kFifoSize - 1))].errors != 0;
        if (error) v |= kLsrFifoError;
    }
    return v;
}

uint8_t Uart::Iir() const {
    uint8_t fifo = 0;
    if (fcr_ & 0x01) fifo = type_ == UartType::k16550A ? 0xC0 : 0x80;
    // Highest priority first: line status, received data (or the time-out, at the same
    // level), THR empty, modem status.
    if ((ier_ & 0x04) && (lsr_errors_ & kLsrErrors)) return fifo | 0x06;
    if (ier_ & 0x01) {
        if (timeout_pending_) return fifo | 0x0C;
        if (rx_count_ > 0 && rx_count_ >= rx_trigger_) return fifo | 0x04;
    }
    if ((ier_ & 0x02) && thre_pending_) return fifo | 0x02;
    if ((ier_ & 0x08) && (msr_ & 0x0F)) return fifo;
    return fifo | 0x01;
}

uint8_t Uart::ModemInputBits() const {
    if (Loopback())
        return uint8_t(((mcr_ & kMcrDtr) ? 0x20 : 0) | ((mcr_ & kMcrRts) ? 0x10 : 0) |
                       ((mcr_ & kMcrOut1) ? 0x40 : 0) | ((mcr_ & kMcrOut2) ? 0x80 : 0));
    host::ModemInputs in = line_->Inputs();
    return uint8_t((in.cts ? 0x10 : 0) | (in.dsr ? 0x20 : 0) | (in.ri ? 0x40 : 0) |
                   (in.dcd ? 0x80 : 0));
}

void Uart::SetModemInputs(uint8_t bits) {
    uint8_t old = msr_ & 0xF0;
    uint8_t delta = 0;
    if ((old ^ bits) & 0x10) delta |= 0x01;
    if ((old ^ bits) & 0x20) delta |= 0x02;
    if ((old & 0x40) && !(bits & 0x40)) delta |= 0x04;  // the ring's trailing edge only
    if ((old ^ bits) & 0x80) delta |= 0x08;
    msr_ = uint8_t((msr_ & 0x0F) | delta | bits);
}

void Uart::LatchTopErrors() {
    // A byte's errors show in LSR when it reaches the top of the FIFO; from then on they
    // belong to LSR, which the next read of it clears.
    if (rx_count_ == 0) return;
    RxByte& top = rx_[size_t(rx_head_)];
    lsr_errors_ |= top.errors;
    top.errors = 0;
}

void Uart::Receive(uint8_t data, uint8_t errors) {
    errors &= kLsrParity | kLsrFraming | kLsrBreak;
    if (rx_count_ < RxCapacity()) {
        rx_[size_t((rx_head_ + rx_count_) & (kFifoSize - 1))] = {data, errors};
        if (++rx_count_ == 1) LatchTopErrors();
    } else {
        // Without a FIFO the new byte replaces the unread one; a full FIFO keeps what it
        // has and the byte in the shift register is lost.
        if (!FifoWorks()) {
            rx_[size_t(rx_head_)] = {data, errors};
            LatchTopErrors();
        }
        lsr_errors_ |= kLsrOverrun;
    }
    rx_activity_ns_ = now_ns_();
    timeout_pending_ = false;
}

void Uart::CheckTimeoutNow() {
    if (now_ns_() - rx_activity_ns_ >= 4 * CharacterNs()) timeout_pending_ = true;
}

void Uart::LoadShiftRegister() {
    if (tsr_full_ || tx_count_ == 0) return;
    tsr_ = tx_[size_t(tx_head_)];
    tx_head_ = (tx_head_ + 1) & (kFifoSize - 1);
    tsr_full_ = true;
    if (--tx_count_ == 0) thre_pending_ = true;
}

void Uart::ShiftOut() {
    if (gathers_ && !tsr_full_ && !Loopback() && to_host_len_ + size_t(tx_count_) <= kToHostMax) {
        // The usual case, a byte or a burst in the FIFO and room for it: through the idle
        // shift register into the host buffer at once.
        for (int i = 0; i < tx_count_; ++i)
            to_host_[to_host_len_++] = tx_[size_t((tx_head_ + i) & (kFifoSize - 1))];
        tx_head_ = (tx_head_ + tx_count_) & (kFifoSize - 1);
        tx_count_ = 0;
        thre_pending_ = true;
        if (to_host_len_ >= kToHostFlushAt) FlushToHost();
        return;
    }
    LoadShiftRegister();
    if (Loopback()) {
        // The transmitter's output is held at mark; the byte goes to the receiver instead.
        while (tsr_full_) {
            tsr_full_ = false;
            Receive(tsr_, 0);
            LoadShiftRegister();
        }
        return;
    }
    if (gathers_) {
        // Gathered: the shift register and the FIFO empty into the host buffer while it has
        // room, and the buffer goes to the line when it is full enough or the program waits.
        while (tsr_full_) {
            if (to_host_len_ >= kToHostMax) FlushToHost();
            if (to_host_len_ >= kToHostMax) break;
            to_host_[to_host_len_++] = tsr_;
            tsr_full_ = false;
            int from_fifo = std::min(tx_count_, int(kToHostMax - to_host_len_));
            for (int i = 0; i < from_fifo; ++i)
                to_host_[to_host_len_++] = tx_[size_t((tx_head_ + i) & (kFifoSize - 1))];
            if (from_fifo > 0) {
                tx_head_ = (tx_head_ + from_fifo) & (kFifoSize - 1);
                tx_count_ -= from_fifo;
                if (tx_count_ == 0) thre_pending_ = true;
            }
            LoadShiftRegister();
        }
        if (to_host_len_ >= kToHostFlushAt) FlushToHost();
        return;
    }
    while (tsr_full_) {
        uint8_t out[kFifoSize + 1];
        size_t k = 0;
        out[k++] = tsr_;
        for (int i = 0; i < tx_count_; ++i) out[k++] = tx_[size_t((tx_head_ + i) & (kFifoSize - 1))];
        size_t taken = std::min(line_->Write(out, k), k);
        if (taken == 0) break;
        tsr_full_ = false;
        size_t from_fifo = taken - 1;
        if (from_fifo > 0) {
            tx_head_ = int((size_t(tx_head_) + from_fifo) & (kFifoSize - 1));
            tx_count_ -= int(from_fifo);
            if (tx_count_ == 0) thre_pending_ = true;
        }
        LoadShiftRegister();
    }
}

void Uart::WaitForHostRoom() {
    // A driver that waits for the holding register with interrupts off would spin here
    // while the host is full: it waits on the line's descriptor instead, a little at a time.
    FlushToHost();
    int fd = line_->PollFd();
    if (to_host_len_ < kToHostMax || fd < 0) return;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 10);
    FlushToHost();
    PumpTransmitter();
}

void Uart::SendOutputs() {
    if (Loopback()) return;
    bool dtr = mcr_ & kMcrDtr, rts = mcr_ & kMcrRts;
    if (dtr == sent_dtr_ && rts == sent_rts_) return;
    sent_dtr_ = dtr;
    sent_rts_ = rts;
    line_->SetOutputs(dtr, rts);
}

void Uart::SendSettings() {
    host::LineSettings s;
    uint32_t divisor = (uint32_t(dlm_) << 8) | dll_;
    s.baud = kBaudClock / (divisor == 0 ? 65536 : divisor);
    s.data_bits = uint8_t(5 + (lcr_ & 3));
    s.stop_bits = (lcr_ & 0x04) ? 2 : 1;
    static constexpr char kParity[8] = {'N', 'O', 'N', 'E', 'N', 'M', 'N', 'S'};
    s.parity = kParity[(lcr_ >> 3) & 7];
    if (settings_sent_ && s.baud == sent_settings_.baud &&
        s.data_bits == sent_settings_.data_bits && s.parity == sent_settings_.parity &&
        s.stop_bits == sent_settings_.stop_bits)
        return;
    settings_sent_ = true;
    sent_settings_ = s;
    line_->SetSettings(s);
}

uint8_t Uart::Read(uint16_t offset) {
    uint8_t v = 0xFF;
    switch (offset & 7) {
        case kData:
            if (lcr_ & kLcrDlab) return dll_;
            if (rx_count_ > 0) {
                last_rbr_ = rx_[size_t(rx_head_)].data;
                rx_head_ = (rx_head_ + 1) & (kFifoSize - 1);
                --rx_count_;
                LatchTopErrors();
                rx_activity_ns_ = now_ns_();
                timeout_pending_ = false;
            }
            v = last_rbr_;
            break;
        case kIer:
            return (lcr_ & kLcrDlab) ? dlm_ : ier_;
        case kIir:
            PumpTransmitter();
            CheckTimeout();
            v = Iir();
            // Reading IIR is what acknowledges a THR-empty interrupt, when it is the one shown.
            if ((v & 0x0F) == 0x02) thre_pending_ = false;
            break;
        case kLcr:
            return lcr_;
        case kMcr:
            return mcr_;
        case kLsr:
            PumpTransmitter();
            if (tsr_full_ && to_host_len_ >= kToHostMax) WaitForHostRoom();
            v = Lsr();
            lsr_errors_ = 0;
            break;
        case kMsr:
            v = msr_;
            msr_ &= 0xF0;
            break;
        case kScratch:
            return type_ == UartType::k8250 ? 0xFF : scratch_;
    }
    Update();
    return v;
}

void Uart::Write(uint16_t offset, uint8_t value) {
    switch (offset & 7) {
        case kData:
            if (lcr_ & kLcrDlab) {
                dll_ = value;
                break;
            }
            if (tx_count_ < TxCapacity()) {
                tx_[size_t((tx_head_ + tx_count_) & (kFifoSize - 1))] = value;
                ++tx_count_;
            } else if (!FifoWorks()) {
                // A write to a full holding register replaces its byte.
                tx_[size_t(tx_head_)] = value;
            }
            thre_pending_ = false;
            // The transmitter takes the byte at its next look (a read of IIR or LSR, or the
            // next safe point that looks at the host), as a real one takes it a bit time
            // later: a driver that fills its ring while the UART is busy gets to send the
            // ring from one interrupt, and a burst written into the FIFO reaches the host in
            // one piece.
            break;
        case kIer:
            if (lcr_ & kLcrDlab) {
                dlm_ = value;
                break;
            }
            // Enabling the THR-empty interrupt while THR is empty raises it at once: the
            // kick that drivers give by writing IER back.
            if ((value & 0x02) && !(ier_ & 0x02) && tx_count_ == 0) thre_pending_ = true;
            ier_ = value & 0x0F;
            break;
        case kFcr: {
            if (type_ != UartType::k16550 && type_ != UartType::k16550A) break;
            bool enable = value & 0x01;
            // Turning the FIFOs on or off empties both; the other bits are taken only together
            // with the enable bit.
            bool changed = enable != bool(fcr_ & 0x01);
            if (changed || (enable && (value & 0x02))) {
                rx_count_ = 0;
                timeout_pending_ = false;
            }
            if ((changed || (enable && (value & 0x04))) && tx_count_ > 0) {
                tx_count_ = 0;
                thre_pending_ = true;
            }
            fcr_ = enable ? uint8_t(value & 0xC9) : 0;
            rx_trigger_ = RxTrigger();
            break;
        }
        case kLcr: {
            uint8_t old = lcr_;
            lcr_ = value;
            if ((value & kLcrBreak) && !(old & kLcrBreak)) {
                break_start_ns_ = now_ns_();
                if (Loopback()) Receive(0, kLsrBreak);
            } else if (!(value & kLcrBreak) && (old & kLcrBreak) && !Loopback()) {
                line_->SendBreak(now_ns_() - break_start_ns_);
            }
            if (!(lcr_ & kLcrDlab)) SendSettings();
            break;
        }
        case kMcr: {
            bool was_loop = Loopback();
            mcr_ = value & 0x1F;
            if (was_loop || Loopback()) SetModemInputs(ModemInputBits());
            SendOutputs();
            break;
        }
        case kScratch:
            if (type_ != UartType::k8250) scratch_ = value;
            break;
        default:  // LSR and MSR are read-only here
            break;
    }
    Update();
}

void Uart::FlushToHost() {
    if (to_host_len_ == 0) return;
    size_t taken = std::min(line_->Write(to_host_.get(), to_host_len_), to_host_len_);
    std::memmove(to_host_.get(), to_host_.get() + taken, to_host_len_ - taken);
    to_host_len_ -= taken;
    host_flushed_ns_ = HostNowNs();
}

size_t Uart::Service(size_t budget, bool now) {
    size_t got = 0;
    // A line that asks the host is asked at most every kHostLookNs of real time between
    // the program's waits; every safe point would cost system calls by the thousand.
    int64_t host_now = line_->AsksTheHost() ? HostNowNs() : 0;
    bool look = now || !line_->AsksTheHost() || host_now - host_asked_ns_ >= kHostLookNs;
    if (look) host_asked_ns_ = host_now;
    if (!Loopback() && look) {
        SetModemInputs(ModemInputBits());
        if (mcr_ & kMcrRts) {
            size_t want = std::min(size_t(RxCapacity() - rx_count_), budget);
            if (want > 0) {
                uint8_t data[kFifoSize], errors[kFifoSize];
                got = std::min(line_->ReadWithErrors(data, errors, want), want);
                for (size_t i = 0; i < got; ++i) Receive(data[i], errors[i]);
            }
        }
    }
    PumpTransmitter();
    if (to_host_len_ != 0 && (now || host_now - host_flushed_ns_ >= kHostFlushNs)) FlushToHost();
    CheckTimeout();
    Update();
    return got;
}

int64_t Uart::NsToNextEvent() const {
    // What the line holds for a receiver without room is no reason to wake.
    int64_t ns = CanTakeInput() ? line_->NsToNextEvent() : -1;
    if (FifoWorks() && rx_count_ > 0 && !timeout_pending_) {
        int64_t left = std::max<int64_t>(0, rx_activity_ns_ + 4 * CharacterNs() - now_ns_());
        if (ns < 0 || left < ns) ns = left;
    }
    return ns;
}

}  // namespace pc
