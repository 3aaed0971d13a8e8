#include "console/ansi_parser.h"

#include <algorithm>

#include "console/control_scan.h"

namespace {

constexpr uint8_t kEsc = 27;
// What ends plain text in the ground state: BEL, LF, FF and ESC.
constexpr uint32_t kGroundSpecial = ansi_scan::Mask({7, 10, 12, kEsc});

}  // namespace

void AnsiParser::Reset() {
    state_ = kGround;
    pending_len_ = 0;
    std::fill(std::begin(digit_count_), std::end(digit_count_), uint8_t(0));
    param_index_ = 1;
}

void AnsiParser::Push(const uint8_t* p, size_t n) {
    // A display file is shown a byte a write: a plain one needs no run looked for.
    if (n == 1 && state_ == kGround && !ansi_scan::Stops<kGroundSpecial>(*p)) {
        ops_->Text(p, 1);
        return;
    }
    const uint8_t* end = p + n;
    while (p < end) {
        if (state_ != kGround) {
            Feed(*p++);
            continue;
        }
        // Most of what a door shows is plain text: it goes on in runs.
        const uint8_t* run = p;
        p = ansi_scan::Next<kGroundSpecial>(p, end);
        if (p > run) ops_->Text(run, size_t(p - run));
        if (p == end) break;
        uint8_t c = *p++;
        if (c == kEsc) {
            pending_[0] = kEsc;
            pending_len_ = 1;
            state_ = kEscape;
        } else {
            ops_->Control(c);
        }
    }
}

void AnsiParser::Feed(uint8_t c) {
    if (pending_len_ < kMaxPending) pending_[pending_len_++] = c;
    if (state_ == kEscape) {
        if (c == '[')
            state_ = kBracket;
        else
            Abandon();
        return;
    }
    if (c >= '0' && c <= '9') {
        int i = param_index_ - 1;
        if (digit_count_[i] < kMaxDigits) digits_[i][digit_count_[i]++] = char(c);
        state_ = kNumber;
    } else if (c == '=' || c == '?') {
        // Private-mode markers carry no meaning here.
    } else if (c == ';') {
        if (state_ == kSeparator || param_index_ >= AnsiSequence::kMaxParams) {
            Abandon();
        } else {
            state_ = kSeparator;
            ++param_index_;
        }
    } else {
        Finish(c);
    }
}

void AnsiParser::Abandon() {
    // Reset first: what the operation does may feed the parser again.
    uint8_t raw[kMaxPending];
    uint8_t n = pending_len_;
    std::copy_n(pending_, n, raw);
    Reset();
    ops_->Abandoned(raw, n);
}

void AnsiParser::Finish(uint8_t final) {
    AnsiSequence s;
    s.final = final;
    s.count = param_index_;
    for (int i = 0; i < AnsiSequence::kMaxParams; ++i) {
        int v = 0;
        for (int d = 0; d < digit_count_[i]; ++d) v = v * 10 + (digits_[i][d] - '0');
        // Five digits can exceed a signed 16-bit value; such a text is not a valid number.
        bool valid = digit_count_[i] > 0 && v <= 32767;
        s.omitted[i] = !valid;
        s.value[i] = int16_t(valid ? v : 1);
    }
    uint8_t raw[kMaxPending];
    std::copy_n(pending_, pending_len_, raw);
    s.raw = raw;
    s.raw_len = pending_len_;
    Reset();
    ops_->Sequence(s);
}
