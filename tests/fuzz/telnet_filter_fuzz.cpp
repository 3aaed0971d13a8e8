// Whatever a client sends: the door never gets more bytes than came in, every answer is a
// whole option command, two filters answering each other fall quiet, and the door's own bytes,
// escaped and read back, arrive as sent (less what the client folds of an Enter).
#include <cstddef>
#include <cstdint>
#include <deque>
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

void CheckReplies(const std::string& sent) {
    if (sent.size() % 3 != 0) __builtin_trap();
    for (size_t i = 0; i < sent.size(); i += 3) {
        if (uint8_t(sent[i]) != telnet::kIac || uint8_t(sent[i + 1]) < telnet::kWill)
            __builtin_trap();
    }
}

// The input as chunks: the first byte of each chunk is its length.
void PushChunks(TelnetFilter& f, const uint8_t* data, size_t size) {
    size_t i = 0;
    while (i < size) {
        size_t len = std::min<size_t>(data[i] % 17, size - i - 1);
        f.Push(data + i + 1, len);
        i += 1 + len;
    }
}

// What the client's filter makes of the door's bytes: Enter's LF after CR goes, and in binary
// mode its NUL too (outside binary mode the NUL the door sends after CR is escaped).
std::string Fold(const uint8_t* data, size_t size, bool binary) {
    std::string out;
    bool cr = false;
    for (size_t i = 0; i < size; ++i) {
        uint8_t b = data[i];
        if (cr && ((binary && b == 0) || b == '\n')) {
            cr = false;
            continue;
        }
        cr = b == '\r';
        out += char(b);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        Sink s;
        TelnetFilter f(s);
        if (size && (data[0] & 1)) f.Start();
        s.sent.clear();
        PushChunks(f, data, size);
        if (s.data.size() > size) __builtin_trap();
        CheckReplies(s.sent);
        if (s.sent.size() > size * 3) __builtin_trap();

        // The answers given to a second filter, its answers back, and so on: must end.
        Sink peer_sink;
        TelnetFilter peer(peer_sink);
        peer.Start();
        std::string to_peer = s.sent, to_us = peer_sink.sent;
        peer_sink.sent.clear();
        s.sent.clear();
        for (int round = 0; !to_peer.empty() || !to_us.empty(); ++round) {
            if (round > 4 * TelnetFilter::kAnswerLimit + 4) __builtin_trap();
            peer.Push((const uint8_t*)to_peer.data(), to_peer.size());
            f.Push((const uint8_t*)to_us.data(), to_us.size());
            CheckReplies(peer_sink.sent);
            CheckReplies(s.sent);
            to_peer.swap(s.sent);
            to_us.swap(peer_sink.sent);
            s.sent.clear();
            peer_sink.sent.clear();
        }
    }
    {
        Sink door, client;
        TelnetFilter ours(door), theirs(client);
        bool binary = size && (data[0] & 2);
        if (binary) {
            ours.Start();
            const uint8_t agree[] = {telnet::kIac, telnet::kDo, telnet::kBinary};
            ours.Push(agree, sizeof agree);
        }
        std::string wire;
        ours.Escape(data, size / 2, wire);
        ours.Escape(data + size / 2, size - size / 2, wire);
        theirs.Push((const uint8_t*)wire.data(), wire.size());
        if (client.data != Fold(data, size, binary)) __builtin_trap();
        if (!client.sent.empty()) __builtin_trap();
    }
    return 0;
}
