#include "console/ansi_emulator.h"

#include "console/status_bar.h"
#include "pc/cpu.h"
#include "pc/crt.h"
#include "pc/pc.h"

AnsiSettings LocalAnsiSettings;

namespace {

using pc::Crt;

// The door's one emulation. The screen it draws on is the current machine's, looked up at
// each write.
struct LocalEmulation {
    AnsiScreen screen{LocalAnsiSettings};
    AnsiParser parser{screen};
};

LocalEmulation local;

}  // namespace

void AnsiEmulatorInit() {
    LocalAnsiSettings = AnsiSettings{};
    local.screen.reverse = local.screen.bold = local.screen.blink = false;
    local.screen.saved_col = local.screen.saved_row = 1;
    local.parser.Reset();
}

void AnsiReset() {
    local.parser.Reset();
}

bool AnsiInGround() {
    return local.parser.InGround();
}

void AnsiWrite(std::string_view text) {
    local.screen.Attach(pc::TheCrt());
    local.parser.Push(text);
}

void ToggleScreenLines() {
    Crt& crt = pc::TheCrt();
    // An EGA or VGA answers the information call by changing CX; older adapters leave it.
    pc::Registers r;
    r.ax = 0x1200;
    r.bx = 0x0010;
    r.cx = 0xFFFF;
    pc::Intr(0x10, r);
    bool ega_or_vga = r.cx != 0xFFFF;

    uint8_t attr = crt.TextAttr();
    if (ega_or_vga && !ExtendedLines) {
        crt.TextMode(Crt::kCO80 | Crt::kFont8x8);
        ExtendedLines = true;
    } else {
        crt.TextMode(MonoScreen ? Crt::kMono : Crt::kCO80);
        ExtendedLines = false;
    }
    crt.SetTextAttr(attr);

    int rows = crt.ScreenRows();
    if (BarVisible) {
        crt.Window(1, 3, 80, rows);
        BarShowPage(BarPage);
    } else {
        crt.Window(1, 1, 80, rows);
    }
}
