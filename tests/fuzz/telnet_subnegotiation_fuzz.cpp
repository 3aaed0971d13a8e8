// A client that has agreed to tell its terminal type and window size, then says whatever it
// likes: the filter keeps a type of at most its bound in printable characters, a size each
// side of which fits 16 bits, never hands the door more bytes than came, and answers only
// with whole commands and the one request for the type.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pc/host/telnet_filter.h"

namespace {

using pc::host::TelnetFilter;
namespace telnet = pc::host::telnet;

struct Sink : TelnetFilter::Callbacks {
    std::string data, sent;
    void Data(const uint8_t* p, size_t n) override { data.append((const char*)p, n); }
    void Send(const uint8_t* p, size_t n) override { sent.append((const char*)p, n); }
};

// Every answer is IAC, a verb and an option, or the request for the terminal type.
void CheckReplies(const std::string& sent) {
    const std::string send = {char(telnet::kIac),  char(telnet::kSb),  char(telnet::kTerminalType),
                              char(telnet::kSend), char(telnet::kIac), char(telnet::kSe)};
    for (size_t i = 0; i < sent.size();) {
        if (sent.compare(i, send.size(), send) == 0) {
            i += send.size();
            continue;
        }
        if (i + 3 > sent.size() || uint8_t(sent[i]) != telnet::kIac ||
            uint8_t(sent[i + 1]) < telnet::kWill)
            __builtin_trap();
        i += 3;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Sink s;
    TelnetFilter f(s);
    f.Start(true);
    const uint8_t agree[] = {telnet::kIac, telnet::kWill, telnet::kTerminalType,
                             telnet::kIac, telnet::kWill, telnet::kWindowSize};
    f.Push(agree, sizeof agree);
    s.sent.clear();
    // The input in pieces cut where its first byte says, so that a subnegotiation is split
    // across reads as the network splits it.
    size_t cut = size ? data[0] % (size + 1) : 0;
    if (size) {
        f.Push(data + 1, cut > 0 ? cut - 1 : 0);
        f.Push(data + (cut > 0 ? cut : 1), size - (cut > 0 ? cut : 1));
    }
    if (s.data.size() > size) __builtin_trap();
    CheckReplies(s.sent);
    const std::string& type = f.TerminalType();
    if (type.size() > TelnetFilter::kTypeLimit) __builtin_trap();
    for (char c : type)
        if (c <= 0x20 || c >= 0x7F) __builtin_trap();
    if (f.Columns() < 0 || f.Columns() > 65535 || f.Rows() < 0 || f.Rows() > 65535)
        __builtin_trap();
    return 0;
}
