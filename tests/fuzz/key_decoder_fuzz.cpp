// Whatever the sysop's terminal sends, and however the bytes are spaced in time, the decoder
// gives only keys a BIOS could give, never more than two for a byte, never holds anything past
// its wait, and reads an ordinary key normally once the input has been quiet.
//
// The input is the bytes to feed, except that 0xFF followed by g is a pause: g milliseconds
// (g = 0 feeds 0xFF itself), after which the caller ticks the decoder.
#include <cstddef>
#include <cstdint>

#include "pc/host/key_decoder.h"

namespace {

using pc::host::Key;
using pc::host::KeyDecoder;

constexpr int64_t kMs = 1'000'000;

bool IsGreyScan(uint8_t scan) {
    static constexpr uint8_t kGrey[] = {0x47, 0x48, 0x49, 0x4B, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53,
                                        0x73, 0x74, 0x75, 0x76, 0x77, 0x84, 0x8D, 0x91, 0x92, 0x93};
    for (uint8_t g : kGrey)
        if (g == scan) return true;
    return false;
}

void CheckKey(const Key& k) {
    if (k.modifiers & ~pc::host::kModifierKeys) __builtin_trap();
    if (k.Bios() == 0) __builtin_trap();  // that is Ctrl+Break, which no terminal sends
    // Only a character beyond ASCII comes without a scan code.
    if (k.scan == 0 && k.ascii < 0x80) __builtin_trap();
    // E0 with a scan code marks a grey key and nothing else.
    if (k.scan != 0 && k.ascii == 0xE0 && !IsGreyScan(k.scan)) __builtin_trap();
    // Alt keys have no character (Alt+Space excepted, as the BIOS gives it).
    if ((k.modifiers & pc::host::kAltKey) && k.ascii != 0 && k.Bios() != 0x3920) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int emitted = 0;
    Key last{};
    KeyDecoder decoder([&](const Key& k) {
        CheckKey(k);
        last = k;
        ++emitted;
    });
    int64_t now = 0;
    for (size_t i = 0; i < size; ++i) {
        uint8_t b = data[i];
        if (b == 0xFF && i + 1 < size && data[i + 1] != 0) {
            now += data[++i] * kMs;
            decoder.Tick(now);
            if (decoder.Deadline() && *decoder.Deadline() <= now) __builtin_trap();
            continue;
        }
        if (b == 0xFF) ++i;
        emitted = 0;
        decoder.Feed(b, now);
        if (emitted > 2) __builtin_trap();
        if (decoder.Deadline() && *decoder.Deadline() != now + KeyDecoder::kEscWaitNs)
            __builtin_trap();
    }
    now += KeyDecoder::kEscWaitNs;
    decoder.Tick(now);
    if (decoder.Deadline()) __builtin_trap();
    emitted = 0;
    decoder.Feed('a', now);
    if (emitted != 1 || last.Bios() != 0x1E61 || last.modifiers != 0) __builtin_trap();
    return 0;
}
