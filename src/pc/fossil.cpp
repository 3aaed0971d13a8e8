#include "pc/fossil.h"

#include <algorithm>

#include "pc/machine.h"
#include "pc/uart.h"

namespace pc {

namespace {

enum : uint8_t {
    kSetLine = 0x00,
    kPutWait = 0x01,
    kGetWait = 0x02,
    kStatus = 0x03,
    kInit = 0x04,
    kDeinit = 0x05,
    kDtr = 0x06,
    kDrain = 0x08,
    kPurgeOut = 0x09,
    kPurgeIn = 0x0A,
    kPutNoWait = 0x0B,
    kPeek = 0x0C,
    kFlow = 0x0F,
    kReadBlock = 0x18,
    kWriteBlock = 0x19,
    kInfo = 0x1B,
};

// 0Fh: obey XON/XOFF from the far end, CTS/RTS, send XON/XOFF for the receive side.
enum : uint8_t { kObeyXonXoff = 0x01, kCtsRts = 0x02, kSendXonXoff = 0x08 };

constexpr uint8_t kXon = 0x11, kXoff = 0x13;
constexpr uint8_t kRevision = 5;
constexpr char kIdentText[] = "PC resident FOSSIL, revision 5";
// The baud codes of 00h and of the information's line byte, code 0 first.
constexpr uint32_t kBauds[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};

// The line byte for what a line is set to: a speed between the codes takes the code below it
// (a socket's, which has none, is reported as the fastest).
uint8_t LineByteFor(const host::LineSettings& s) {
    int code = 1;
    uint32_t best = 0;
    for (int i = 0; i < 8; ++i)
        if (kBauds[i] <= s.baud && kBauds[i] > best) best = kBauds[i], code = i;
    uint8_t parity = s.parity == 'O' ? 1 : s.parity == 'E' ? 3 : 0;
    return uint8_t(code << 5 | parity << 3 | (s.stop_bits >= 2 ? 4 : 0) |
                   (std::clamp<int>(s.data_bits, 5, 8) - 5));
}

host::LineSettings SettingsFor(uint8_t al) {
    host::LineSettings s;
    s.baud = kBauds[al >> 5];
    switch ((al >> 3) & 3) {
        case 1:
            s.parity = 'O';
            break;
        case 3:
            s.parity = 'E';
            break;
        default:
            s.parity = 'N';
    }
    s.stop_bits = (al & 4) ? 2 : 1;
    s.data_bits = uint8_t(5 + (al & 3));
    return s;
}

}  // namespace

class Fossil::Port final : public host::LineDevice {
  public:
    // at_once is where the FOSSIL looks for this port on the call of every byte sent: the
    // port while a byte can go at once (apart from the frontend's room), else nullptr.
    Port(const Line& line, uint64_t& taken, Port*& at_once)
        : fe_(*line.frontend), com_(line.com), uart_(line.uart), taken_(taken), at_once_(at_once) {}

    bool active() const { return active_; }
    uint64_t dropped() const { return dropped_; }

    void Initialise() {
        if (!active_) {
            // The UART's last bytes go first; then the line is the FOSSIL's.
            if (uart_) {
                uart_->PumpTransmitter();
                uart_->CutOff(true);
            }
            active_ = true;
            fe_.Attach(this);
        }
        flow_ = 0;
        held_by_xoff_ = xoff_sent_ = rts_dropped_ = false;
        Recheck();
        fe_.SetOutputs({true, true});
        Update();
    }

    void Deinitialise(Machine& machine) {
        if (!active_) return;
        // What the line will take goes; what flow control holds back goes with the buffers.
        Pump();
        while (tx_count_ > 0 && !TxHeld()) {
            machine.WaitForLineRoom(com_);
            if (!fe_.HasRoom()) break;
            Pump();
        }
        if (rts_dropped_) fe_.SetOutputs({fe_.Outputs().dtr, true});
        rx_count_ = tx_count_ = 0;
        pending_control_ = -1;
        errors_ = 0;
        Restatus();
        flow_ = 0;
        held_by_xoff_ = xoff_sent_ = rts_dropped_ = false;
        Recheck();
        active_ = false;
        Update();
        fe_.Attach(nullptr);
        if (uart_) uart_->CutOff(false);
    }

    // --- the line's side ---
    size_t RoomForInput() const override {
        if (!active_) return 0;
        // With RTS the far end is held and the host keeps what does not fit; otherwise the
        // FOSSIL takes everything the line has, and what does not fit is lost.
        return (flow_ & kCtsRts) ? kReceiveSize - rx_count_ : SIZE_MAX;
    }

    void Input(const uint8_t* data, const uint8_t* errors, size_t n) override {
        bool resumed = false;
        for (size_t i = 0; i < n; ++i) {
            uint8_t c = data[i];
            if (flow_ & kObeyXonXoff) {
                if (c == kXoff) {
                    held_by_xoff_ = true;
                    Recheck();
                    continue;
                }
                if (c == kXon) {
                    resumed = held_by_xoff_;
                    held_by_xoff_ = false;
                    Recheck();
                    continue;
                }
            }
            errors_ |= errors[i] & (host::kRxParityError | host::kRxFramingError | host::kRxBreak);
            if (rx_count_ < kReceiveSize) {
                rx_[(rx_head_ + rx_count_) % kReceiveSize] = c;
                ++rx_count_;
            } else {
                ++dropped_;
                errors_ |= kOverrun;
            }
        }
        Restatus();
        HoldFarEnd();
        if (resumed) Pump();
    }

    void InputsChanged(const host::ModemInputs& in) override {
        // Bit 3 of the modem byte is always set, as FOSSILs report it.
        modem_ = uint8_t(0x08 | (in.cts ? 0x10 : 0) | (in.dsr ? 0x20 : 0) | (in.ri ? 0x40 : 0) |
                         (in.dcd ? 0x80 : 0));
        Restatus();
        Recheck();
        if (in.cts && tx_count_ > 0) Pump();
    }

    // --- the program's side ---
    // Whether a byte goes straight to the line: nothing waits before it, flow control lets
    // it go and the frontend has room.
    bool CanPutAtOnce() const { return at_once_ == this && LineHasRoom(); }
    bool LineHasRoom() const { return fe_.HasRoom(); }
    void PutNow(uint8_t c) { fe_.Put(c); }
    // Bytes toward the line: at once when nothing waits before them, else through the
    // transmit buffer. False when the buffer is full.
    bool Put(uint8_t c) {
        if (CanPutAtOnce()) {
            PutNow(c);
            return true;
        }
        if (tx_count_ == kTransmitSize) {
            Pump();
            if (tx_count_ == kTransmitSize) return false;
        }
        tx_[(tx_head_ + tx_count_) % kTransmitSize] = c;
        ++tx_count_;
        Update();
        Pump();
        return true;
    }

    // True while bytes wait that could go.
    bool Pump() {
        if (pending_control_ >= 0 && fe_.HasRoom()) {
            fe_.Put(uint8_t(pending_control_));
            pending_control_ = -1;
        }
        while (tx_count_ > 0 && !TxHeld() && fe_.HasRoom()) {
            fe_.Put(tx_[tx_head_]);
            tx_head_ = (tx_head_ + 1) % kTransmitSize;
            --tx_count_;
        }
        Update();
        return tx_count_ > 0 && !TxHeld();
    }

    int Take() {
        if (rx_count_ == 0) return -1;
        uint8_t c = rx_[rx_head_];
        rx_head_ = (rx_head_ + 1) % kReceiveSize;
        --rx_count_;
        ++taken_;
        Restatus();
        LetGo();
        return c;
    }
    int Peek() const { return rx_count_ ? rx_[rx_head_] : -1; }

    uint16_t Status() {
        uint8_t line = errors_;
        errors_ = 0;
        Restatus();
        if (rx_count_ > 0) line |= 0x01;
        if (tx_count_ < kTransmitSize) line |= 0x20;
        if (tx_count_ == 0) line |= 0x40;
        return uint16_t(line << 8 | modem_);
    }
    // Status() with nothing in the transmit buffer, as it is before and after a byte that goes
    // at once: the line's side of the frontend (where the byte goes) changes none of it.
    uint16_t StatusWhenSent() {
        uint16_t status = sent_status_;
        if (errors_ != 0) {
            errors_ = 0;
            Restatus();
        }
        return status;
    }
    // The receive errors since the last look, for 02h's AH.
    uint8_t TakeErrors() {
        uint8_t e = errors_;
        errors_ = 0;
        Restatus();
        return e;
    }
    bool Carrier() const { return fe_.Inputs().dcd; }
    bool Drained() const { return tx_count_ == 0 && pending_control_ < 0 && !fe_.OutputPending(); }
    bool HasInput() const { return rx_count_ > 0; }

    void SetLine(uint8_t al) {
        line_byte_ = al;
        fe_.SetSettings(SettingsFor(al));
    }
    uint8_t LineByte() const {
        return line_byte_ >= 0 ? uint8_t(line_byte_) : LineByteFor(fe_.Settings());
    }
    void SetDtr(bool on) { fe_.SetOutputs({on, fe_.Outputs().rts}); }

    void PurgeOut() {
        tx_count_ = 0;
        // What the line gathered and the host holds goes too, as a FOSSIL over a UART holds no
        // more than its buffer.
        fe_.DropOutput();
        Update();
    }
    void PurgeIn() {
        rx_count_ = 0;
        Restatus();
        LetGo();
    }

    void SetFlow(uint8_t bits) {
        flow_ = bits & (kObeyXonXoff | kCtsRts | kSendXonXoff);
        if (!(flow_ & kObeyXonXoff)) held_by_xoff_ = false;
        Recheck();
        // Nothing stays held by a flow control that is off.
        if (!(flow_ & kSendXonXoff) && xoff_sent_) {
            xoff_sent_ = false;
            SendControl(kXon);
        }
        if (!(flow_ & kCtsRts) && rts_dropped_) {
            rts_dropped_ = false;
            fe_.SetOutputs({fe_.Outputs().dtr, true});
        }
        HoldFarEnd();
        Pump();
    }

    size_t rx_free() const { return kReceiveSize - rx_count_; }
    size_t tx_free() const { return kTransmitSize - tx_count_; }

  private:
    static constexpr uint8_t kOverrun = 0x02;

    // Whether flow control holds output back: kept up to date at every change of the flow
    // settings, of the far end's XON/XOFF and of CTS, since every byte asks.
    bool TxHeld() const { return stopped_; }
    void Recheck() {
        stopped_ =
            ((flow_ & kObeyXonXoff) && held_by_xoff_) || ((flow_ & kCtsRts) && !fe_.Inputs().cts);
        Update();
    }
    // sent_status_ after every change of the receive errors, of whether input waits and of the
    // modem byte.
    void Restatus() {
        sent_status_ = uint16_t((errors_ | (rx_count_ > 0 ? 0x61 : 0x60)) << 8 | modem_);
    }
    // at_once_ after every change of what it depends on.
    void Update() {
        bool at_once = active_ && tx_count_ == 0 && !stopped_ && pending_control_ < 0;
        at_once_ = at_once ? this : nullptr;
    }
    // A flow character goes ahead of what waits in the buffer.
    void SendControl(uint8_t c) {
        if (!fe_.HasRoom()) fe_.Flush();
        if (fe_.HasRoom()) {
            fe_.Put(c);
        } else {
            pending_control_ = c;
            Update();
        }
    }
    void HoldFarEnd() {
        if (rx_count_ < kHighMark) return;
        if ((flow_ & kSendXonXoff) && !xoff_sent_) {
            xoff_sent_ = true;
            SendControl(kXoff);
        }
        if ((flow_ & kCtsRts) && !rts_dropped_) {
            rts_dropped_ = true;
            fe_.SetOutputs({fe_.Outputs().dtr, false});
        }
    }
    void LetGo() {
        if (rx_count_ <= kLowMark) {
            if (xoff_sent_) {
                xoff_sent_ = false;
                SendControl(kXon);
            }
            if (rts_dropped_) {
                rts_dropped_ = false;
                fe_.SetOutputs({fe_.Outputs().dtr, true});
            }
        }
        // The room made is filled from what the line holds, as the next byte would arrive.
        if (flow_ & kCtsRts) fe_.FeedDevice();
    }

    host::DeviceFrontend& fe_;
    int com_;
    Uart* uart_;
    uint64_t& taken_;
    Port*& at_once_;
    bool active_ = false;
    std::array<uint8_t, kReceiveSize> rx_{};
    size_t rx_head_ = 0, rx_count_ = 0;
    std::array<uint8_t, kTransmitSize> tx_{};
    size_t tx_head_ = 0, tx_count_ = 0;
    int pending_control_ = -1;
    uint8_t flow_ = 0;
    bool held_by_xoff_ = false;  // the far end sent XOFF
    bool stopped_ = false;       // flow control holds output back
    bool xoff_sent_ = false;     // this end sent XOFF and owes an XON
    bool rts_dropped_ = false;
    uint8_t errors_ = 0;             // overrun, parity, framing, break since the last status
    uint8_t modem_ = 0;              // the modem byte of the status, as the line's inputs are
    uint16_t sent_status_ = 0x6000;  // StatusWhenSent(), kept up to date by Restatus()
    uint64_t dropped_ = 0;
    int line_byte_ = -1;  // as 00h last set it; until then from the line
};

Fossil::Fossil(Machine& machine, std::vector<Line> lines) : machine_(machine) {
    for (const Line& l : lines)
        if (l.com >= 1 && l.com <= 8 && l.frontend)
            ports_[size_t(l.com - 1)] =
                std::make_unique<Port>(l, bytes_taken_, at_once_[size_t(l.com - 1)]);
    machine_.mem().WriteAsciiz(kIdent, kIdentText);
}

Fossil::~Fossil() {
    for (auto& p : ports_)
        if (p) p->Deinitialise(machine_);
}

Fossil::Port* Fossil::PortFor(const Registers& r) const {
    if (r.dx >= ports_.size()) return nullptr;
    Port* p = ports_[r.dx].get();
    if (!p || (!p->active() && r.ah() != kInit)) return nullptr;
    return p;
}

bool Fossil::Pump() {
    bool waiting = false;
    for (auto& p : ports_)
        if (p && p->active()) waiting = p->Pump() || waiting;
    return waiting;
}

uint64_t Fossil::Dropped(int com) const {
    return com >= 1 && com <= 8 && ports_[size_t(com - 1)] ? ports_[size_t(com - 1)]->dropped() : 0;
}

void Fossil::Int14(Registers& r) {
    // The call of every character sent: straight through when the byte goes at once. The
    // rest is out of line, so that this call stays small.
    if (r.ah() == kPutWait && r.dx < at_once_.size()) {
        Port* p = at_once_[r.dx];
        if (p && p->LineHasRoom()) {
            uint8_t c = r.al();
            r.ax = p->StatusWhenSent();
            return p->PutNow(c);
        }
    }
    Serve(r);
}

void Fossil::Serve(Registers& r) {
    // The program reaches for the port: a listening endpoint's caller is answered first.
    if (r.dx < ports_.size() && ports_[r.dx]) machine_.AnswerLine(int(r.dx) + 1);
    Port* p = PortFor(r);
    if (!p) {
        // Not a port of this FOSSIL: a block call moves nothing, anything else is not taken.
        if (r.ah() == kReadBlock || r.ah() == kWriteBlock || r.ah() == kInfo) r.ax = 0;
        return;
    }
    Memory& mem = machine_.mem();
    switch (r.ah()) {
        case kSetLine:
            p->SetLine(r.al());
            r.ax = p->Status();
            break;
        case kPutWait: {
            uint8_t c = r.al();
            // A caller who is gone takes nothing: the byte goes with the call. So it does when
            // the program is being ended and the caller takes nothing, since its exit chain
            // still sends.
            if (!p->Put(c))
                machine_.WaitFor([&] {
                    return !p->active() || !p->Carrier() || Machine::PendingSignal() != 0 ||
                           p->Put(c);
                });
            r.ax = p->Status();
            break;
        }
        case kGetWait: {
            if (!p->HasInput())
                machine_.WaitFor([&] {
                    return !p->active() || !p->Carrier() || Machine::PendingSignal() != 0 ||
                           p->HasInput();
                });
            int c = p->Take();
            // Nothing came and nothing will: the time-out answer.
            r.ax = c < 0 ? 0xFFFF : uint16_t(p->TakeErrors() << 8 | c);
            break;
        }
        case kStatus:
            r.ax = p->Status();
            break;
        case kInit:
            p->Initialise();
            r.ax = 0x1954;
            r.set_bl(kInfo);
            r.set_bh(kRevision);
            break;
        case kDeinit:
            p->Deinitialise(machine_);
            break;
        case kDtr:
            p->SetDtr(r.al() != 0);
            break;
        case kDrain:
            machine_.WaitFor([&] {
                return !p->active() || !p->Carrier() || Machine::PendingSignal() != 0 ||
                       p->Drained();
            });
            break;
        case kPurgeOut:
            p->PurgeOut();
            break;
        case kPurgeIn:
            p->PurgeIn();
            break;
        case kPutNoWait:
            r.ax = p->Put(r.al()) ? 1 : 0;
            break;
        case kPeek: {
            int c = p->Peek();
            r.ax = c < 0 ? 0xFFFF : uint16_t(c);
            break;
        }
        case kFlow:
            p->SetFlow(r.al());
            break;
        case kReadBlock: {
            FarPtr at{r.es, r.di};
            uint16_t n = 0;
            for (int c; n < r.cx && (c = p->Take()) >= 0; ++n) mem.SetByte(at + n, uint8_t(c));
            r.ax = n;
            break;
        }
        case kWriteBlock: {
            FarPtr at{r.es, r.di};
            uint16_t n = 0;
            while (n < r.cx && p->Put(mem.Byte(at + n))) ++n;
            r.ax = n;
            break;
        }
        case kInfo: {
            uint8_t info[19] = {19, 0, kRevision, 0};
            auto word = [&](int at, size_t v) {
                info[at] = uint8_t(v);
                info[at + 1] = uint8_t(v >> 8);
            };
            word(4, kIdent.off);
            word(6, kIdent.seg);
            word(8, kReceiveSize);
            word(10, p->rx_free());
            word(12, kTransmitSize);
            word(14, p->tx_free());
            info[16] = 80;
            info[17] = 25;
            info[18] = p->LineByte();
            uint16_t n = std::min<uint16_t>(r.cx, sizeof info);
            for (uint16_t i = 0; i < n; ++i) mem.SetByte(FarPtr{r.es, r.di} + i, info[i]);
            r.ax = n;
            break;
        }
        default:
            break;  // not a function of this FOSSIL: AX as it was
    }
}

}  // namespace pc
