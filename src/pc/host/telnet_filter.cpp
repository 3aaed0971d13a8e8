#include "pc/host/telnet_filter.h"

namespace pc::host {

using namespace telnet;

namespace {

bool WeDo(uint8_t option) {
    return option == kBinary || option == kEcho || option == kSuppressGoAhead;
}
// The client echoing would double every key; the rest are what the door needs of it.
bool HeMay(uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead;
}

}  // namespace

void TelnetFilter::Start() {
    for (uint8_t o : {kEcho, kSuppressGoAhead, kBinary}) {
        if (!us_[o].enabled && !us_[o].asked) {
            us_[o].asked = true;
            Reply(kWill, o);
        }
        if (HeMay(o) && !him_[o].enabled && !him_[o].asked) {
            him_[o].asked = true;
            Reply(kDo, o);
        }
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
    bool allowed = ours ? WeDo(option) : HeMay(option);
    if (o.asked) {
        // The answer to our request (only options we allow are asked for): agreed, or refused.
        o.asked = false;
        o.enabled = on;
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
}

void TelnetFilter::Push(const uint8_t* data, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t b = data[i];
        switch (state_) {
            case State::kData: {
                if (after_cr_) {
                    after_cr_ = false;
                    // A client's Enter is CR LF or CR NUL: the door gets the one CR. Only keys
                    // come this way (the door sends files, it never receives them), so this
                    // holds in binary mode as well.
                    if (b == 0 || b == '\n') {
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
                if (b == kIac)
                    state_ = State::kSbIac;
                else if (++sb_length_ > kSubnegotiationLimit)
                    state_ = State::kData;
                break;
            case State::kSbIac:
                if (b == kSe) {
                    state_ = State::kData;
                } else if (b == kIac) {
                    state_ = ++sb_length_ > kSubnegotiationLimit ? State::kData : State::kSb;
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
