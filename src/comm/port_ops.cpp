#include "comm/port_ops.h"

#include <cstring>

#include "pc/cpu.h"
#include "pc/pc.h"

PortEchoProc PortEchoHook;

namespace {

using namespace port_status;

void NoEcho(PortHandle, uint8_t) {}

// A wait's pass: the time slice goes back to the PC, which delivers the line's interrupts.
void YieldPass() {
    pc::Registers r;
    r.ax = 0x1680;
    pc::Intr(0x2F, r);
}

uint16_t Base(uint16_t code) {
    return uint16_t(code % kReported);
}

bool TimeoutOrAbort() {
    uint16_t base = Base(PortStatus);
    return base == kTimedOut || base == kAborted;
}

uint8_t Upper(uint8_t c) {
    return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c;
}

bool Ends(TerminatorSet terms, uint8_t c, uint8_t max, int i) {
    return terms[c] || (max > 0 && i >= max);
}

// A string one character at a time from next(i, c), which answers false to stop with the
// characters so far. It ends on a terminator or at max; 255 characters without an end report
// 12925. The terminator stays only with option 0x0002.
template <typename Next>
void CollectString(PortHandle h, PStr& s, uint8_t max, TerminatorSet terms, Next next) {
    char buf[255];
    int i = 1;
    bool terminated = false;
    for (;;) {
        uint8_t c = 0;
        if (!next(i, c)) {
            s.Assign({buf, size_t(i - 1)});
            return;
        }
        buf[i - 1] = char(c);
        if (Ends(terms, c, max, i)) {
            terminated = terms[c];
            break;
        }
        if (i == 255) {
            PortReportError(h, kStringOverflow + kReported);
            s.Assign({buf, 255});
            return;
        }
        ++i;
    }
    int len = i;
    if (terminated && !(h->Options & port_option::kKeepTerminator)) --len;
    s.Assign({buf, size_t(len)});
}

}  // namespace

void PortOperationsInit() {
    PortEchoHook = NoEcho;
}

TerminatorSet FoldTerminators(TerminatorSet terms) {
    for (int c = 64; c <= 96; ++c)
        if (terms[size_t(c)] && c + 32 < 256) terms.set(size_t(c + 32));
    for (int c = 96; c <= 128; ++c)
        if (terms[size_t(c)]) terms.set(size_t(c - 32));
    return terms;
}

bool PortTimedOut(PortHandle h, const EventTimer& t) {
    if (TimerExpired(t)) {
        PortStatus = kTimedOut;
        return true;
    }
    if (h && h->AbortCheck && h->AbortCheck()) {
        PortStatus = kAborted;
        return true;
    }
    return false;
}

void PortGetCharTimed(PortHandle h, uint8_t& c, uint16_t ticks) {
    PortStatus = 0;
    c = 0xFF;
    if (PortCharReady(h)) return PortGetChar(h, c);
    EventTimer t;
    TimerStart(t, ticks);
    while (!PortCharReady(h) && !PortTimedOut(h, t)) YieldPass();
    if (TimeoutOrAbort()) return PortReportError(h, uint16_t(Base(PortStatus) + kReported));
    PortGetChar(h, c);
}

void PortPeekCharTimed(PortHandle h, uint8_t& c, uint16_t n, uint16_t ticks) {
    PortStatus = 0;
    auto ready = [&] { return n == 1 ? PortCharReady(h) : PortInUsed(h) >= n; };
    if (!ready()) {
        EventTimer t;
        TimerStart(t, ticks);
        while (!ready() && !PortTimedOut(h, t)) YieldPass();
    }
    if (ready()) {
        PortStatus = 0;
        return PortPeekChar(h, c, n);
    }
    if (TimeoutOrAbort()) PortReportError(h, uint16_t(Base(PortStatus) + kReported));
}

bool PortScanInput(PortHandle h, uint8_t max, TerminatorSet terms) {
    if (!h->LocalRings) {
        PortReportError(h, kNeedsRings + kReported);
        return false;
    }
    uint16_t used = PortInUsed(h);
    if (max > 0 && max <= used) return true;
    if (terms.none()) return false;
    if (h->Options & port_option::kIgnoreCase) terms = FoldTerminators(terms);
    for (uint16_t i = 1; i <= used; ++i) {
        uint8_t c = 0;
        PortPeekChar(h, c, i);
        if (terms[c]) return true;
    }
    return false;
}

void PortReadString(PortHandle h, PStr& s, uint8_t max, TerminatorSet terms) {
    PortStatus = 0;
    s = "";
    if (max == 0 && terms.none()) return PortReportError(h, kBadArgument + kReported);
    if ((h->Options & port_option::kIgnoreCase) && terms.any()) terms = FoldTerminators(terms);
    if (!(h->Options & port_option::kPartialReads) && h->LocalRings &&
        !PortScanInput(h, max, terms))
        return PortReportError(h, kNoCharacter + kReported);
    CollectString(h, s, max, terms, [h](int i, uint8_t& c) {
        if (!PortCharReady(h)) {
            PortReportError(h, uint16_t((i == 1 ? kNoCharacter : kIncomplete) + kReported));
            return false;
        }
        PortGetChar(h, c);
        return PortStatus == 0;
    });
}

void PortGetStringTimed(PortHandle h, PStr& s, uint8_t max, TerminatorSet terms, uint16_t ticks) {
    PortStatus = 0;
    s = "";
    EventTimer t;
    TimerStart(t, ticks);
    if ((h->Options & port_option::kIgnoreCase) && terms.any()) terms = FoldTerminators(terms);
    if (h->LocalRings) {
        while (!PortScanInput(h, max, terms) && !PortTimedOut(h, t)) YieldPass();
        uint16_t w = PortStatus;
        if (w != 0 && !(h->Options & port_option::kPartialReads))
            return PortReportError(h, uint16_t(Base(w) + kReported));
        PortReadString(h, s, max, terms);
        uint16_t after = Base(PortStatus);
        // A time-out outranks an incomplete read.
        if (w != 0 && (PortStatus == 0 || after == kIncomplete || after == kNoCharacter))
            PortReportError(h, uint16_t(Base(w) + kReported));
        return;
    }
    // Without the driver's own ring each character gets the whole time.
    CollectString(h, s, max, terms, [h, ticks](int, uint8_t& c) {
        PortGetCharTimed(h, c, ticks);
        if (PortStatus == 0) return true;
        if (Base(PortStatus) == kNoCharacter) PortReportError(h, kIncomplete + kReported);
        return false;
    });
}

void PortWaitForString(PortHandle h, std::string_view target, uint16_t ticks) {
    PortStatus = 0;
    bool fold = h->Options & port_option::kIgnoreCase;
    std::string want(target);
    if (fold)
        for (char& c : want) c = char(Upper(uint8_t(c)));
    EventTimer t;
    TimerStart(t, ticks);
    size_t matched = 0;
    for (;;) {
        if (PortCharReady(h)) {
            uint8_t c = 0;
            PortGetChar(h, c);
            PortEchoHook(h, c);
            if (fold) c = Upper(c);
            // After a mismatch only the first character is tried again.
            if (matched < want.size() && uint8_t(want[matched]) == c) {
                if (++matched == want.size()) return;
            } else {
                matched = !want.empty() && uint8_t(want[0]) == c ? 1 : 0;
            }
        }
        if (PortStatus != 0 || PortTimedOut(h, t)) break;
        YieldPass();
    }
    if (TimeoutOrAbort()) PortReportError(h, uint16_t(Base(PortStatus) + kReported));
}

void PortPutString(PortHandle h, std::string_view s) {
    PortStatus = 0;
    if (!(h->Options & port_option::kSendWhatFits) && PortOutFree(h) < s.size())
        return PortReportError(h, kBufferFull + kReported);
    for (char c : s) {
        PortPutChar(h, uint8_t(c));
        if (PortStatus != 0) return;
    }
}

void PortPutBlockDirect(PortHandle h, const uint8_t* buf, uint16_t len, uint16_t& written) {
    PortStatus = 0;
    written = 0;
    if (len == 0) return PortReportError(h, kBadArgument + kReported);
    if (!(h->Options & port_option::kSendWhatFits) && PortOutFree(h) < len)
        return PortReportError(h, kBufferFull + kReported);
    for (uint16_t i = 0; i < len; ++i) {
        PortPutChar(h, buf[i]);
        if (PortStatus != 0) return;
        ++written;
    }
}

void PortPutBlock(PortHandle h, const uint8_t* buf, uint16_t len, uint16_t& written) {
    PortStatus = 0;
    written = 0;
    if (len == 0) return PortReportError(h, kBadArgument + kReported);
    if (!h->LocalRings) return PortPutBlockDirect(h, buf, len, written);
    uint16_t free = PortOutFree(h);
    if (!(h->Options & port_option::kSendWhatFits) && free < len)
        return PortReportError(h, kBufferFull + kReported);
    if (len > free) len = free;
    if (len == 0) return;
    // One or two copies into the ring, with the interrupt side kept out meanwhile.
    bool enabled = pc::DisableInterrupts();
    size_t to_end = size_t(h->OutEnd - h->OutHead);
    size_t first = len < to_end ? len : to_end;
    std::memcpy(h->OutHead, buf, first);
    if (first < len) {
        std::memcpy(h->OutBuf, buf + first, len - first);
        h->OutHead = h->OutBuf + (len - first);
    } else {
        h->OutHead += first;
        if (h->OutHead == h->OutEnd) h->OutHead = h->OutBuf;
    }
    h->OutCount = uint16_t(h->OutCount + len);
    PortStartTransmit(h);
    pc::RestoreInterrupts(enabled);
    written = len;
}

void PortDrainOut(PortHandle h, uint16_t ticks) {
    PortStatus = 0;
    EventTimer t;
    TimerStart(t, ticks);
    while (PortStatus == 0 && h->OutCount != 0 && !PortTimedOut(h, t)) YieldPass();
    if (TimeoutOrAbort()) PortReportError(h, uint16_t(Base(PortStatus) + kReported));
}

void PortFlushIn(PortHandle h) {
    PortFlushBuffers(h, true, false);
}
void PortFlushOut(PortHandle h) {
    PortFlushBuffers(h, false, true);
}

uint16_t PortInUsed(PortHandle h) {
    uint16_t in_free = 0, out_free = 0, in_used = 0, out_used = 0;
    PortBufferStatus(h, in_free, out_free, in_used, out_used);
    return in_used;
}

uint16_t PortOutUsed(PortHandle h) {
    uint16_t in_free = 0, out_free = 0, in_used = 0, out_used = 0;
    PortBufferStatus(h, in_free, out_free, in_used, out_used);
    return out_used;
}

uint16_t PortOutFree(PortHandle h) {
    uint16_t in_free = 0, out_free = 0, in_used = 0, out_used = 0;
    PortBufferStatus(h, in_free, out_free, in_used, out_used);
    return out_free;
}

void PortHardwareFlowOn(PortHandle h, uint16_t high, uint16_t low, uint8_t options) {
    PortSetHardwareFlow(h, true, high, low, options);
}

void PortSetDTR(PortHandle h, bool on) {
    PortSetModemControl(h, on, h->ModemControl & 0x02);
}
void PortSetRTS(PortHandle h, bool on) {
    PortSetModemControl(h, h->ModemControl & 0x01, on);
}

uint8_t PortModemStatusDelta(PortHandle h, uint8_t keep) {
    bool enabled = pc::DisableInterrupts();
    h->ModemStatus = PortModemStatus(h);
    uint8_t status = h->ModemStatus;
    h->ModemStatus = uint8_t(h->ModemStatus & keep);
    pc::RestoreInterrupts(enabled);
    return status;
}

bool PortCarrier(PortHandle h) {
    return PortModemStatusDelta(h, 0xFF) & 0x80;
}

bool PortTransmitterEmpty(PortHandle h) {
    h->LineStatus = PortLineStatus(h);
    return h->LineStatus & 0x40;
}
