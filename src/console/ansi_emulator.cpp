#include "console/ansi_emulator.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "console/status_bar.h"
#include "pc/cpu.h"
#include "pc/crt.h"
#include "pc/machine.h"

bool AnsiIgnoreModes = true;
bool AnsiEraseFromCursor = false;
bool AnsiReverseNoBlink = false;
bool AnsiStayAtEdge = false;
uint16_t AnsiScreenWidth = 80;
uint16_t AnsiScreenHeight = 25;

AnsiEmulator Ansi;
bool ExtendedLines = false;

namespace {

using pc::Crt;

constexpr uint8_t kEsc = 27;

// The bytes that the ground state does not simply hand to the screen unit: BEL, LF, FF and
// ESC. Everything else, controls included, is the unit's to show or act on.
constexpr uint32_t kGroundSpecial = (1u << 7) | (1u << 10) | (1u << 12) | (1u << kEsc);
inline bool IsGroundSpecial(uint8_t c) {
    return c < 32 && ((kGroundSpecial >> c) & 1u);
}
// What the screen unit does itself rather than draw: the bell, backspace, line feed and
// carriage return.
constexpr uint32_t kCrtControl = (1u << 7) | (1u << 8) | (1u << 10) | (1u << 13);
// Where a run of glyphs ends: one look a byte.
inline bool EndsGlyphRun(uint8_t c) {
    return c < 32 && (((kGroundSpecial | kCrtControl) >> c) & 1u);
}
// The first byte from p on that ends a run of glyphs, or end.
const uint8_t* GlyphRunEnd(const uint8_t* p, const uint8_t* end) {
#if defined(__SSE2__)
    // Sixteen bytes at a look, while none of them is a control at all.
    const __m128i last_control = _mm_set1_epi8(31);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);
        if (_mm_movemask_epi8(control) != 0) break;
        p += 16;
    }
#endif
    while (p < end && !EndsGlyphRun(*p)) ++p;
    return p;
}

// DOS colour numbers in ANSI order: black, red, green, brown, blue, magenta, cyan, grey.
constexpr uint8_t kAnsiToDos[8] = {0, 4, 2, 6, 1, 5, 3, 7};

int WindowWidth(const Crt& crt) {
    return crt.WindRight() - crt.WindLeft() + 1;
}
int WindowHeight(const Crt& crt) {
    return crt.WindBottom() - crt.WindTop() + 1;
}

void Bell(Crt& crt) {
    crt.Sound(400);
    crt.Delay(150);
    crt.Sound(300);
    crt.Delay(100);
    crt.NoSound();
}

// Both coordinates are raised to 1; the screen unit ignores a place outside the window.
void MoveTo(Crt& crt, int col, int row) {
    crt.GotoXY(std::max(col, 1), std::max(row, 1));
}

void WriteGround(Crt& crt, uint8_t c) {
    if (AnsiStayAtEdge && c != '\r' && c != '\b') {
        int width = WindowWidth(crt);
        if (crt.WhereX() == width) {
            crt.WriteChar(c);
            crt.GotoXY(width, crt.WhereY() - 1);
            return;
        }
    }
    crt.WriteChar(c);
}

void GroundByte(Crt& crt, uint8_t c) {
    switch (c) {
        case '\n': {
            // A line scrolled in at the bottom gets a black background, whatever the caller's
            // colour was.
            uint8_t attr = crt.TextAttr();
            crt.SetTextAttr(attr & 0x0F);
            crt.WriteChar('\n');
            crt.SetTextAttr(attr);
            break;
        }
        case 12:
            crt.ClrScr();
            break;
        case 7:
            Bell(crt);
            break;
        default:
            WriteGround(crt, c);
    }
}

void Abandon(Crt& crt) {
    for (int i = 0; i < Ansi.pending_len; ++i) crt.WriteChar(Ansi.pending[i]);
    AnsiReset();
}

// Columns a..b of row y in the current attribute. A range that reaches the erase width (or
// the window's edge, where writing blanks would wrap and scroll) is the unit's erase to the
// end of the line.
void EraseColumns(Crt& crt, int y, int a, int b) {
    int width = WindowWidth(crt);
    bool to_end = b == AnsiScreenWidth || b >= width;
    b = std::min(b, width);
    if (a > b) return;
    crt.GotoXY(a, y);
    if (to_end) {
        crt.ClrEol();
    } else {
        for (int x = a; x <= b; ++x) crt.WriteChar(' ');
    }
}

// Rows past the window are not there to erase; stopping at its last row also keeps a refused
// GotoXY from making the erase land on the wrong row.
void EraseRange(Crt& crt, int x1, int y1, int x2, int y2) {
    int x = crt.WhereX(), y = crt.WhereY();
    y2 = std::min(y2, WindowHeight(crt));
    if (y1 <= y2) {
        if (y1 == y2) {
            EraseColumns(crt, y1, x1, x2);
        } else {
            EraseColumns(crt, y1, x1, AnsiScreenWidth);
            for (int row = y1 + 1; row < y2; ++row) EraseColumns(crt, row, 1, AnsiScreenWidth);
            EraseColumns(crt, y2, 1, x2);
        }
    }
    crt.GotoXY(x, y);
}

uint8_t SwapHalves(uint8_t a) {
    return uint8_t((a << 4) | (a >> 4));
}

void SetRendition(Crt& crt, int p) {
    uint8_t attr = crt.TextAttr();
    // The change applies to the unreversed attribute.
    if (Ansi.reverse) attr = SwapHalves(attr);
    switch (p) {
        case 0:
            attr = 0x07;
            Ansi.reverse = Ansi.bold = Ansi.blink = false;
            break;
        case 1:
        case 4:
            Ansi.bold = true;
            break;
        case 5:
        case 6:
            Ansi.blink = true;
            break;
        case 7:
            Ansi.reverse = true;
            break;
        case 8:
            attr = 0x00;
            break;
        case 27:
            Ansi.reverse = false;
            break;
        default:
            if (p >= 30 && p <= 37)
                attr = uint8_t((attr & 0xF0) | kAnsiToDos[p - 30]);
            else if (p >= 40 && p <= 47)
                attr = uint8_t((attr & 0x0F) | (kAnsiToDos[p - 40] << 4));
    }
    if (Ansi.reverse) {
        attr = SwapHalves(attr);
        if (AnsiReverseNoBlink) attr &= 0x7F;
    }
    if (Ansi.bold) attr |= 0x08;
    if (Ansi.blink) attr |= 0x80;
    crt.SetTextAttr(attr);
}

void SetMode(Crt& crt, int p) {
    static constexpr uint16_t kModes[4] = {Crt::kBW40, Crt::kCO40, Crt::kBW80, Crt::kCO80};
    if (p < 0 || p > 3) return;
    crt.TextMode(kModes[p]);
    AnsiScreenWidth = p < 2 ? 40 : 80;
}

void ComputeValues() {
    for (int i = 0; i < AnsiEmulator::kMaxParams; ++i) {
        int v = 0;
        for (int d = 0; d < Ansi.digit_count[i]; ++d) v = v * 10 + (Ansi.digits[i][d] - '0');
        // Five digits can exceed a signed 16-bit value; such a text is not a valid number.
        bool valid = Ansi.digit_count[i] > 0 && v <= 32767;
        Ansi.omitted[i] = !valid;
        Ansi.value[i] = int16_t(valid ? v : 1);
    }
}

void Execute(Crt& crt, uint8_t final) {
    ComputeValues();
    int p1 = Ansi.value[0], p2 = Ansi.value[1];
    switch (final) {
        case 'J':
        case 'K':
            if (Ansi.omitted[0]) p1 = AnsiEraseFromCursor ? 0 : 2;
            break;
        case 'A':
        case 'B':
        case 'C':
        case 'D':
            if (p1 == 0) p1 = 1;
            break;
        default:
            break;
    }
    int x = crt.WhereX(), y = crt.WhereY();
    switch (final) {
        case 'H':
        case 'f':
            MoveTo(crt, p2, p1);
            break;
        case 'A':
            MoveTo(crt, x, y - p1);
            break;
        case 'B':
            MoveTo(crt, x, y + p1);
            break;
        case 'C':
            MoveTo(crt, x + p1, y);
            break;
        case 'D':
            MoveTo(crt, x - p1, y);
            break;
        case 'J':
            if (p1 == 0) {
                // In the 43/50-line mode the end of the screen is the window's last row.
                int bottom = ExtendedLines ? WindowHeight(crt) : AnsiScreenHeight;
                EraseRange(crt, x, y, AnsiScreenWidth, bottom);
            } else if (p1 == 1) {
                EraseRange(crt, 1, 1, x, y);
            } else if (p1 == 2) {
                crt.ClrScr();
            }
            break;
        case 'K':
            if (p1 == 0)
                EraseRange(crt, x, y, AnsiScreenWidth, y);
            else if (p1 == 1)
                EraseRange(crt, 1, y, x, y);
            else if (p1 == 2)
                EraseRange(crt, 1, y, AnsiScreenWidth, y);
            break;
        case 'm':
            for (int i = 0; i < Ansi.param_index; ++i)
                SetRendition(crt, Ansi.omitted[i] ? 0 : Ansi.value[i]);
            break;
        case 'h':
        case 'l':
            if (!AnsiIgnoreModes) SetMode(crt, p1);
            break;
        case 's':
            Ansi.saved_col = uint8_t(x);
            Ansi.saved_row = uint8_t(y);
            break;
        case 'u':
            MoveTo(crt, Ansi.saved_col, Ansi.saved_row);
            break;
        default:
            // An unknown command (a position report request, say) is shown as text; only the
            // form feed and the bell in it keep their meaning.
            for (int i = 0; i < Ansi.pending_len; ++i) {
                uint8_t c = Ansi.pending[i];
                if (c == 12)
                    crt.ClrScr();
                else if (c == 7)
                    Bell(crt);
                else
                    crt.WriteChar(c);
            }
    }
    AnsiReset();
}

void Feed(Crt& crt, uint8_t c) {
    AnsiEmulator& a = Ansi;
    if (a.pending_len < AnsiEmulator::kMaxPending) a.pending[a.pending_len++] = c;
    switch (a.state) {
        case AnsiEmulator::kGround:
            if (c == kEsc) {
                a.pending[0] = kEsc;
                a.pending_len = 1;
                a.state = AnsiEmulator::kEscape;
                return;
            }
            a.pending_len = 0;
            GroundByte(crt, c);
            return;
        case AnsiEmulator::kEscape:
            if (c == '[')
                a.state = AnsiEmulator::kBracket;
            else
                Abandon(crt);
            return;
        default:
            break;
    }
    if (c >= '0' && c <= '9') {
        int i = a.param_index - 1;
        if (a.digit_count[i] < AnsiEmulator::kMaxDigits) a.digits[i][a.digit_count[i]++] = char(c);
        a.state = AnsiEmulator::kNumber;
    } else if (c == '=' || c == '?') {
        // Private-mode markers carry no meaning here.
    } else if (c == ';') {
        if (a.state == AnsiEmulator::kSeparator || a.param_index >= AnsiEmulator::kMaxParams) {
            Abandon(crt);
        } else {
            a.state = AnsiEmulator::kSeparator;
            ++a.param_index;
        }
    } else {
        Execute(crt, c);
    }
}

}  // namespace

void AnsiEmulatorInit() {
    AnsiIgnoreModes = true;
    AnsiEraseFromCursor = false;
    AnsiReverseNoBlink = false;
    AnsiStayAtEdge = false;
    AnsiScreenWidth = 80;
    AnsiScreenHeight = 25;
    Ansi = AnsiEmulator{};
    ExtendedLines = false;
    AnsiReset();
}

void AnsiReset() {
    Ansi.state = AnsiEmulator::kGround;
    Ansi.pending_len = 0;
    std::fill(std::begin(Ansi.digit_count), std::end(Ansi.digit_count), uint8_t(0));
    std::fill(std::begin(Ansi.omitted), std::end(Ansi.omitted), false);
    Ansi.param_index = 1;
}

void AnsiWrite(std::string_view text) {
    Crt& crt = pc::TheCrt();
    auto p = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t* end = p + text.size();
    while (p < end) {
        // Most of what a door shows is plain text: hand runs of it straight to the unit.
        if (Ansi.state == AnsiEmulator::kGround && !AnsiStayAtEdge) {
            while (p < end && !IsGroundSpecial(*p)) {
                const uint8_t* run = p;
                p = GlyphRunEnd(p, end);
                if (p > run) crt.WriteGlyphs(run, size_t(p - run));
                if (p < end && !IsGroundSpecial(*p)) crt.WriteChar(*p++);
            }
            if (p == end) break;
        }
        Feed(crt, *p++);
    }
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
