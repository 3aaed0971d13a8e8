// Whatever a caller's text holds, the local ANSI emulation must stay inside the screen memory
// and the text window. The first byte picks the settings and the window; the rest is fed in
// two writes, so that sequences also span calls.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "console/ansi_emulator.h"
#include "pc/clock.h"
#include "pc/crt.h"
#include "pc/host/console.h"
#include "pc/machine.h"

namespace {

pc::Machine& TheMachine() {
    static pc::Machine* machine = [] {
        pc::MachineConfig c;
        c.console = "none";
        c.program_path = "/usr/local/bin/speedgate";
        c.console_impl = pc::host::MakeHeadlessConsole();
        // Manual: the bell's delays move the clock instead of sleeping.
        c.clock = std::make_unique<pc::ManualClock>(2026, 12, 21, 12, 0, 0);
        return new pc::Machine(std::move(c));
    }();
    return *machine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pc::Machine& m = TheMachine();
    if (size == 0) return 0;
    uint8_t s = data[0];
    AnsiEmulatorInit();
    AnsiIgnoreModes = s & 0x01;
    AnsiEraseFromCursor = s & 0x02;
    AnsiReverseNoBlink = s & 0x04;
    AnsiStayAtEdge = s & 0x08;
    static constexpr uint16_t kWidths[4] = {80, 40, 1, 200};
    AnsiScreenWidth = kWidths[(s >> 4) & 3];
    AnsiScreenHeight = (s & 0x40) ? 60 : 25;

    pc::Crt& crt = m.crt();
    crt.TextMode(pc::Crt::kCO80);
    // With the top bit the window leaves room for the status bar, as when it is visible.
    if (s & 0x80) crt.Window(1, 3, 80, 25);

    auto text = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t half = text.size() / 2;
    AnsiWrite(text.substr(0, half));
    AnsiWrite(text.substr(half));

    // Nothing may have moved the cursor out of the window.
    if (crt.WhereX() < 1 || crt.WhereY() < 1 || m.video().CursorCol() > crt.WindRight() ||
        m.video().CursorRow() > crt.WindBottom())
        __builtin_trap();
    return 0;
}
