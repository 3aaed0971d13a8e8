#include "console/ansi_screen.h"

#include <algorithm>

#include "console/control_scan.h"
#include "pc/crt.h"

namespace {

using pc::Crt;

// What the screen unit does itself rather than draw: the bell, backspace, line feed and
// carriage return.
constexpr uint32_t kCrtControl = ansi_scan::Mask({7, 8, 10, 13});

// DOS colour numbers in ANSI order: black, red, green, brown, blue, magenta, cyan, grey.
constexpr uint8_t kAnsiToDos[8] = {0, 4, 2, 6, 1, 5, 3, 7};

int WindowWidth(const Crt& crt) {
    return crt.WindRight() - crt.WindLeft() + 1;
}
int WindowHeight(const Crt& crt) {
    return crt.WindBottom() - crt.WindTop() + 1;
}

// Both coordinates are raised to 1; the screen unit ignores a place outside the window.
void MoveTo(Crt& crt, int col, int row) {
    crt.GotoXY(std::max(col, 1), std::max(row, 1));
}

uint8_t SwapHalves(uint8_t a) {
    return uint8_t((a << 4) | (a >> 4));
}

}  // namespace

void AnsiScreen::Text(const uint8_t* p, size_t n) {
    const uint8_t* end = p + n;
    if (settings_->stay_at_edge) {
        while (p < end) WriteGround(*p++);
        return;
    }
    // Runs of glyphs go to the unit whole; backspace and return one by one. A single byte is
    // the unit's to show or act on as it stands.
    if (n == 1) {
        crt_->WriteChar(*p);
        return;
    }
    while (p < end) {
        const uint8_t* run = p;
        p = ansi_scan::Next<kCrtControl>(p, end);
        if (p > run) crt_->WriteGlyphs(run, size_t(p - run));
        if (p < end) crt_->WriteChar(*p++);
    }
}

void AnsiScreen::WriteGround(uint8_t c) {
    if (settings_->stay_at_edge && c != '\r' && c != '\b') {
        int width = WindowWidth(*crt_);
        if (crt_->WhereX() == width) {
            crt_->WriteChar(c);
            crt_->GotoXY(width, crt_->WhereY() - 1);
            return;
        }
    }
    crt_->WriteChar(c);
}

void AnsiScreen::Control(uint8_t c) {
    switch (c) {
        case '\n': {
            // A line scrolled in at the bottom gets a black background, whatever the caller's
            // colour was.
            uint8_t attr = crt_->TextAttr();
            crt_->SetTextAttr(attr & 0x0F);
            crt_->WriteChar('\n');
            crt_->SetTextAttr(attr);
            break;
        }
        case '\f':
            crt_->ClrScr();
            break;
        case '\a':
            Bell();
            break;
        default:
            WriteGround(c);
    }
}

void AnsiScreen::Bell() {
    crt_->Sound(400);
    crt_->Delay(150);
    crt_->Sound(300);
    crt_->Delay(100);
    crt_->NoSound();
}

void AnsiScreen::Abandoned(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) crt_->WriteChar(p[i]);
}

// Columns a..b of row y in the current attribute. A range that reaches the erase width (or
// the window's edge, where writing blanks would wrap and scroll) is the unit's erase to the
// end of the line.
void AnsiScreen::EraseColumns(int y, int a, int b) {
    int width = WindowWidth(*crt_);
    bool to_end = b == settings_->screen_width || b >= width;
    b = std::min(b, width);
    if (a > b) return;
    crt_->GotoXY(a, y);
    if (to_end) {
        crt_->ClrEol();
    } else {
        for (int x = a; x <= b; ++x) crt_->WriteChar(' ');
    }
}

// Rows past the window are not there to erase; stopping at its last row also keeps a refused
// GotoXY from making the erase land on the wrong row.
void AnsiScreen::EraseRange(int x1, int y1, int x2, int y2) {
    int x = crt_->WhereX(), y = crt_->WhereY();
    int width = settings_->screen_width;
    y2 = std::min(y2, WindowHeight(*crt_));
    if (y1 <= y2) {
        if (y1 == y2) {
            EraseColumns(y1, x1, x2);
        } else {
            EraseColumns(y1, x1, width);
            for (int row = y1 + 1; row < y2; ++row) EraseColumns(row, 1, width);
            EraseColumns(y2, 1, x2);
        }
    }
    crt_->GotoXY(x, y);
}

void AnsiScreen::SetRendition(int p) {
    uint8_t attr = crt_->TextAttr();
    // The change applies to the unreversed attribute.
    if (reverse) attr = SwapHalves(attr);
    switch (p) {
        case 0:
            attr = 0x07;
            reverse = bold = blink = false;
            break;
        case 1:
        case 4:
            bold = true;
            break;
        case 5:
        case 6:
            blink = true;
            break;
        case 7:
            reverse = true;
            break;
        case 8:
            attr = 0x00;
            break;
        case 27:
            reverse = false;
            break;
        default:
            if (p >= 30 && p <= 37)
                attr = uint8_t((attr & 0xF0) | kAnsiToDos[p - 30]);
            else if (p >= 40 && p <= 47)
                attr = uint8_t((attr & 0x0F) | (kAnsiToDos[p - 40] << 4));
    }
    if (reverse) {
        attr = SwapHalves(attr);
        if (settings_->reverse_no_blink) attr &= 0x7F;
    }
    if (bold) attr |= 0x08;
    if (blink) attr |= 0x80;
    crt_->SetTextAttr(attr);
}

void AnsiScreen::SetMode(int p) {
    static constexpr uint16_t kModes[4] = {Crt::kBW40, Crt::kCO40, Crt::kBW80, Crt::kCO80};
    if (p < 0 || p > 3) return;
    crt_->TextMode(kModes[p]);
    settings_->screen_width = p < 2 ? 40 : 80;
}

void AnsiScreen::Sequence(const AnsiSequence& s) {
    Crt& crt = *crt_;
    int p1 = s.value[0], p2 = s.value[1];
    switch (s.final) {
        case 'J':
        case 'K':
            if (s.omitted[0]) p1 = settings_->erase_from_cursor ? 0 : 2;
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
    switch (s.final) {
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
                int bottom =
                    settings_->extended_lines ? WindowHeight(crt) : settings_->screen_height;
                EraseRange(x, y, settings_->screen_width, bottom);
            } else if (p1 == 1) {
                EraseRange(1, 1, x, y);
            } else if (p1 == 2) {
                crt.ClrScr();
            }
            break;
        case 'K':
            if (p1 == 0)
                EraseRange(x, y, settings_->screen_width, y);
            else if (p1 == 1)
                EraseRange(1, y, x, y);
            else if (p1 == 2)
                EraseRange(1, y, settings_->screen_width, y);
            break;
        case 'm':
            for (int i = 0; i < s.count; ++i) SetRendition(s.omitted[i] ? 0 : s.value[i]);
            break;
        case 'h':
        case 'l':
            if (!settings_->ignore_modes) SetMode(p1);
            break;
        case 's':
            saved_col = uint8_t(x);
            saved_row = uint8_t(y);
            break;
        case 'u':
            MoveTo(crt, saved_col, saved_row);
            break;
        default:
            // An unknown command (a position report request, say) is shown as text; only the
            // form feed and the bell in it keep their meaning.
            for (int i = 0; i < s.raw_len; ++i) {
                uint8_t c = s.raw[i];
                if (c == '\f')
                    crt.ClrScr();
                else if (c == '\a')
                    Bell();
                else
                    crt.WriteChar(c);
            }
    }
}
