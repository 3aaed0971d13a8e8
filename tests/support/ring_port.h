// A port over its own rings with the line out of the picture, bound into the port operation
// table as a driver would be: tests put the caller's (or the modem's) bytes into the receive
// ring and read what was sent from the transmit ring.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "comm/port.h"
#include "pc/clock.h"
#include "support/door_fixture.h"

namespace testpc {

class RingPortFixture : public DoorFixture {
  protected:
    // Called with every byte the port sends (a scripted modem answers from here).
    static inline std::function<void(uint8_t)> on_put;
    static inline RingPortFixture* current = nullptr;

    void SetUp() override {
        Boot();
        Bind();
        current = this;
        on_put = nullptr;
        carrier_ = true;
        arrivals_.clear();
        wire_.clear();
        dtr_.clear();
        rec_ = PortRecord{};
        in_.assign(256, 0);
        out_.assign(16, 0);
        rec_.LocalRings = true;
        rec_.Options = 0x0077;
        rec_.InSize = uint16_t(in_.size());
        rec_.InBuf = rec_.InHead = rec_.InTail = in_.data();
        rec_.InEnd = in_.data() + in_.size();
        rec_.OutSize = uint16_t(out_.size());
        rec_.OutBuf = rec_.OutHead = rec_.OutTail = out_.data();
        rec_.OutEnd = out_.data() + out_.size();
        rec_.AbortCheck = PortNoAbort;
        rec_.ErrorProc = PortNoErrorProc;
        rec_.ModemControl = 0x0B;
        Clock().SetIdleStepTicks(1);
    }
    pc::ManualClock& Clock() { return static_cast<pc::ManualClock&>(pc::M().clock()); }

  public:
    // Bytes that arrive ns after now by the machine's clock (a slow line's latency).
    void ReceiveLater(int64_t ns, std::string_view bytes) {
        arrivals_.push_back({Clock().Now().ns_since_midnight + ns, std::string(bytes)});
    }
    // The other end hangs up or comes back.
    void SetCarrier(bool on) { carrier_ = on; }
    // The bytes arrive from the other end of the line.
    void Receive(std::string_view bytes) {
        for (char c : bytes) {
            *rec_.InHead++ = uint8_t(c);
            if (rec_.InHead == rec_.InEnd) rec_.InHead = rec_.InBuf;
            ++rec_.InCount;
        }
    }
    std::string Sent() const { return std::string(out_.begin(), out_.begin() + rec_.OutCount); }

  protected:
    PortRecord rec_;
    std::vector<uint8_t> in_, out_;
    std::string wire_;      // every byte sent, in order (the transmit ring keeps only 16)
    std::vector<int> dtr_;  // every DTR change: 0 or 1
    bool carrier_ = true;

    void DeliverDue() {
        int64_t now = Clock().Now().ns_since_midnight;
        while (!arrivals_.empty() && arrivals_.front().first <= now) {
            Receive(arrivals_.front().second);
            arrivals_.erase(arrivals_.begin());
        }
    }
    std::vector<std::pair<int64_t, std::string>> arrivals_;

  private:
    static void Bind() {
        using namespace port_status;
        PortDispatch.CharReady = [](PortHandle h) {
            current->DeliverDue();
            return h->InCount > 0;
        };
        PortDispatch.GetChar = [](PortHandle h, uint8_t& c) {
            PortStatus = 0;
            if (h->InCount == 0) {
                c = 0;
                return PortReportErrorCommon(h, kNoCharacter + kReported);
            }
            c = *h->InTail++;
            if (h->InTail == h->InEnd) h->InTail = h->InBuf;
            --h->InCount;
        };
        PortDispatch.PeekChar = [](PortHandle h, uint8_t& c, uint16_t n) {
            PortStatus = 0;
            if (n == 0 || n > h->InCount) return PortReportErrorCommon(h, kNoCharacter + kReported);
            const uint8_t* p = h->InTail + (n - 1);
            if (p >= h->InEnd) p -= h->InSize;
            c = *p;
        };
        PortDispatch.PutChar = [](PortHandle h, uint8_t c) {
            PortStatus = 0;
            if (h->OutCount == h->OutSize) return PortReportErrorCommon(h, kBufferFull + kReported);
            *h->OutHead++ = c;
            if (h->OutHead == h->OutEnd) h->OutHead = h->OutBuf;
            ++h->OutCount;
            current->wire_ += char(c);
            if (on_put) on_put(c);
        };
        PortDispatch.StartTransmit = [](PortHandle) {};
        PortDispatch.BufferStatus = [](PortHandle h, uint16_t& in_free, uint16_t& out_free,
                                       uint16_t& in_used, uint16_t& out_used) {
            current->DeliverDue();
            in_used = h->InCount;
            out_used = h->OutCount;
            in_free = uint16_t(h->InSize - h->InCount);
            out_free = uint16_t(h->OutSize - h->OutCount);
        };
        PortDispatch.FlushBuffers = [](PortHandle h, bool in, bool out) {
            if (in) {
                h->InTail = h->InHead;
                h->InCount = 0;
            }
            if (out) {
                h->OutTail = h->OutHead;
                h->OutCount = 0;
            }
        };
        PortDispatch.ReportError = PortReportErrorCommon;
        PortDispatch.ModemStatus = [](PortHandle h) {
            // The carrier bit is the line's now, whatever the record kept from before.
            return uint8_t((h->ModemStatus & 0x7F) | 0x30 | (current->carrier_ ? 0x80 : 0));
        };
        PortDispatch.TransmitReady = [](PortHandle h) {
            // The line takes whatever is queued at once.
            h->OutCount = 0;
            h->OutHead = h->OutTail = h->OutBuf;
            return true;
        };
        PortDispatch.SetModemControl = [](PortHandle h, bool dtr, bool rts) {
            if (bool(h->ModemControl & 1) != dtr) current->dtr_.push_back(dtr ? 1 : 0);
            h->ModemControl = uint8_t((h->ModemControl & ~3) | (dtr ? 1 : 0) | (rts ? 2 : 0));
        };
    }
};

}  // namespace testpc
