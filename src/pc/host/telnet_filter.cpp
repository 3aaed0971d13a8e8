#include "pc/host/telnet_filter.h"

namespace pc::host {

using namespace telnet;

namespace {

bool WeDo(uint8_t option) {
    return option == kBinary || option == kEcho || option == kSuppressGoAhead;
}
// The client echoing would double every key; the rest are what the door needs of it. The
// terminal's type and size are taken when the filter asks for them.
bool HeMay(uint8_t option, bool ask_terminal) {
    return option == kBinary || option == kSuppressGoAhead ||
           (ask_terminal && (option == kTerminalType || option == kWindowSize));
}

}  // namespace

void TelnetFilter::Start(bool ask_terminal) {
    ask_terminal_ = ask_terminal;
    type_settled_ = !ask_terminal || !terminal_type_.empty();
    for (uint8_t o : {kEcho, kSuppressGoAhead, kBinary, kTerminalType, kWindowSize}) {
        if (WeDo(o) && !us_[o].enabled && !us_[o].asked) {
            us_[o].asked = true;
            Reply(kWill, o);
        }
        if (HeMay(o, ask_terminal_) && !him_[o].enabled && !him_[o].asked) {
            him_[o].asked = true;
            Reply(kDo, o);
        }
    }
}

// A client that agrees to tell its terminal type is asked for it; one that refuses has
// answered the question.
void TelnetFilter::OptionChanged(bool ours, uint8_t option) {
    if (ours || option != kTerminalType || !ask_terminal_) return;
    if (him_[option].enabled) {
        const uint8_t send[6] = {kIac, kSb, kTerminalType, kSend, kIac, kSe};
        cb_.Send(send, sizeof send);
    } else {
        type_settled_ = true;
    }
}

// A whole subnegotiation, its option first: the terminal's type or its size; others are not
// asked for and are passed over.
void TelnetFilter::Subnegotiation() {
    size_t n = std::min(sb_length_, kSubnegotiationLimit);
    if (n == 0) return;
    if (sb_[0] == kTerminalType && n >= 2 && sb_[1] == kIs && him_[kTerminalType].enabled) {
        std::string type;
        for (size_t i = 2; i < n && type.size() < kTypeLimit; ++i)
            if (sb_[i] > 0x20 && sb_[i] < 0x7F) type += char(sb_[i]);
        terminal_type_ = type;
        type_settled_ = true;
    } else if (sb_[0] == kWindowSize && n == 5 && him_[kWindowSize].enabled) {
        columns_ = (sb_[1] << 8) | sb_[2];
        rows_ = (sb_[3] << 8) | sb_[4];
    }
}

void TelnetFilter::Reply(uint8_t verb, uint8_t option) {
    const uint8_t cmd[3] = {kIac, verb, option};
    cb_.Send(cmd, 3);
}

// Each side of an option changes at most once for each request: an answer to our own request
// is taken silently, a request for the state already in force is ignored, and only a real
// change is acknowledged. That alone does not end an exchange with a client that takes our
// acknowledgements for new requests while it changes its mind (it answers each with the
// opposite, and so on for ever), so an option that keeps changing gets no more answers after a
// few.
void TelnetFilter::Command(uint8_t verb, uint8_t option) {
    bool on = verb == kWill || verb == kDo;
    bool ours = verb == kDo || verb == kDont;
    Option& o = ours ? us_[option] : him_[option];
    bool allowed = ours ? WeDo(option) : HeMay(option, ask_terminal_);
    if (o.asked) {
        // The answer to our request (only options we allow are asked for): agreed, or refused.
        o.asked = false;
        o.enabled = on;
        OptionChanged(ours, option);
        return;
    }
    if (on == o.enabled || o.answers >= kAnswerLimit) return;
    ++o.answers;
    if (on && !allowed) {
        Reply(ours ? kWont : kDont, option);
        return;
    }
    o.enabled = on;
    Reply(ours ? (on ? kWill : kWont) : (on ? kDo : kDont), option);
    OptionChanged(ours, option);
}

void TelnetFilter::Push(const uint8_t* data, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t b = data[i];
        switch (state_) {
            case State::kData: {
                if (after_cr_) {
                    after_cr_ = false;
                    // A client's Enter is CR LF or CR NUL: the door gets the one CR. In binary
                    // mode the client's bytes are not the network terminal's, and pass as they
                    // came (a receiver's binary headers hold CR LF and CR NUL of their own).
                    if ((b == 0 || b == '\n') && !him_[kBinary].enabled) {
                        ++i;
                        continue;
                    }
                }
                if (b == kIac) {
                    state_ = State::kIac;
                    ++i;
                    continue;
                }
                size_t start = i;
                while (i < n && data[i] != kIac && data[i] != '\r') ++i;
                if (i < n && data[i] == '\r') {
                    after_cr_ = true;
                    ++i;
                }
                cb_.Data(data + start, i - start);
                continue;
            }
            case State::kIac:
                after_cr_ = false;
                if (b == kIac) {
                    state_ = State::kData;
                    Emit(kIac);
                } else if (b >= kWill) {
                    verb_ = b;
                    state_ = State::kOption;
                } else if (b == kSb) {
                    sb_length_ = 0;
                    state_ = State::kSb;
                } else {
                    // NOP, data mark, break, interrupt, go-ahead and the rest: nothing here.
                    state_ = State::kData;
                }
                break;
            case State::kOption:
                Command(verb_, b);
                state_ = State::kData;
                break;
            case State::kSb:
                if (b == kIac) {
                    state_ = State::kSbIac;
                } else if (sb_length_ < kSubnegotiationLimit) {
                    sb_[sb_length_++] = b;
                } else {
                    state_ = State::kData;
                }
                break;
            case State::kSbIac:
                if (b == kSe) {
                    state_ = State::kData;
                    Subnegotiation();
                } else if (b == kIac) {
                    if (sb_length_ < kSubnegotiationLimit) {
                        sb_[sb_length_++] = kIac;
                        state_ = State::kSb;
                    } else {
                        state_ = State::kData;
                    }
                } else {
                    // A command inside a subnegotiation means its end was lost: the command
                    // is read as one.
                    state_ = State::kIac;
                    continue;
                }
                break;
        }
        ++i;
    }
}

void TelnetFilter::Escape(const uint8_t* data, size_t n, std::string& out) {
    bool binary = us_[kBinary].enabled;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = data[i];
        if (out_after_cr_ && b != '\n') out += '\0';
        out_after_cr_ = !binary && b == '\r';
        out += char(b);
        if (b == kIac) out += char(kIac);
    }
}

}  // namespace pc::host
