/*
 * Keeps a text window over the screen and turns characters into cell writes and cursor moves.
 * Bytes enter through WriteChar, which handles the control codes and passes the rest to PutGlyph,
 * and PutGlyph calls NewLine when a row is full; WriteGlyphs is the bulk route for text without
 * control codes. The window's edges are held as 0-based, inclusive screen coordinates, while the
 * cursor is read from the Video object each time. With direct_video_ set, cells are written in
 * memory; otherwise INT 10h is called, so a program that hooked that vector sees the output.
 */
#include "pc/crt.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pc/machine.h"
#include "pc/runtime.h"

namespace pc {

Crt::Crt(Memory& mem, Video& video) : mem_(mem), video_(video) {
    Init();
}

void Crt::Init() {
    uint8_t mode = video_.Mode();
    last_mode_ = mode;
    // More than 25 rows is taken as the sign of the 8x8 font, here and in TextMode.
    if (video_.Rows() > 25) last_mode_ |= kFont8x8;
    left_ = top_ = 0;
    right_ = video_.Columns() - 1;
    bottom_ = video_.Rows() - 1;
    // The attribute of the cell under the cursor, as the unit takes it at start.
    text_attr_ = mem_.Byte(video_.Cell(video_.CursorCol(), video_.CursorRow()) + 1);
    // Attribute 0 is black on black, which would make all output invisible.
    if (text_attr_ == 0) text_attr_ = 0x07;
}

void Crt::TextMode(uint16_t mode) {
    Registers r;
    // The mask drops kFont8x8 and leaves AH at 0, the set-mode function: 0103h becomes AX 0003h.
    // The small font is loaded afterwards, since setting a mode brings back the mode's own font.
    r.ax = uint8_t(mode & 0x7F);
    Intr(0x10, r);
    if (mode & kFont8x8) {
        Registers f;
        f.ax = 0x1112;
        f.bx = 0;
        Intr(0x10, f);
    }
    // Read back from the screen instead of copied from the request, so it tells what the BIOS
    // really set.
    last_mode_ = uint16_t(video_.Mode() | (video_.Rows() > 25 ? kFont8x8 : 0));
    left_ = top_ = 0;
    right_ = video_.Columns() - 1;
    bottom_ = video_.Rows() - 1;
    text_attr_ = 0x07;
}

void Crt::Window(int x1, int y1, int x2, int y2) {
    --x1, --y1, --x2, --y2;
    if (x1 < 0 || y1 < 0 || x1 > x2 || y1 > y2) return;
    if (x2 >= video_.Columns() || y2 >= video_.Rows()) return;
    left_ = x1, top_ = y1, right_ = x2, bottom_ = y2;
    // Homes the cursor in the new window, so the edges must be stored first.
    GotoXY(1, 1);
}

void Crt::GotoXY(int x, int y) {
    int col = left_ + x - 1, row = top_ + y - 1;
    if (x < 1 || y < 1 || col > right_ || row > bottom_) return;
    if (direct_video_) {
        video_.SetCursor(col, row);
        return;
    }
    Registers r;
    r.ax = 0x0200;
    r.dx = uint16_t((row << 8) | col);
    Intr(0x10, r);
}

int Crt::WhereX() const {
    // The cursor may have been placed outside the window by other code; the result is then below 1
    // or past the window's width.
    return video_.CursorCol() - left_ + 1;
}
int Crt::WhereY() const {
    return video_.CursorRow() - top_ + 1;
}

void Crt::ClrScr() {
    if (direct_video_) {
        video_.Scroll(0, top_, left_, bottom_, right_, text_attr_);
    } else {
        Registers r;
        // Function 06h with AL 0 blanks the whole rectangle; BH is the attribute of the blanked
        // cells.
        r.ax = 0x0600;
        r.bx = uint16_t(text_attr_ << 8);
        r.cx = uint16_t((top_ << 8) | left_);
        r.dx = uint16_t((bottom_ << 8) | right_);
        Intr(0x10, r);
    }
    GotoXY(1, 1);
}

void Crt::ClrEol() {
    int row = video_.CursorRow();
    int col = video_.CursorCol();
    if (direct_video_) {
        for (int c = col; c <= right_; ++c) {
            FarPtr cell = video_.Cell(c, row);
            mem_.SetByte(cell, ' ');
            mem_.SetByte(cell + 1, text_attr_);
        }
        return;
    }
    // The loop above does nothing for a cursor right of the window; here the rectangle would have
    // its left edge past its right one.
    if (col > right_) return;
    Registers r;
    r.ax = 0x0600;
    r.bx = uint16_t(text_attr_ << 8);
    r.cx = uint16_t((row << 8) | col);
    r.dx = uint16_t((row << 8) | right_);
    Intr(0x10, r);
}

// Moves down a row and keeps the column, so a line feed alone does not return to the left edge. At
// the bottom edge, or below it, the window scrolls instead and the cursor ends on the last row.
void Crt::NewLine() {
    int row = video_.CursorRow();
    if (row >= bottom_) {
        if (direct_video_) {
            video_.Scroll(1, top_, left_, bottom_, right_, text_attr_);
        } else {
            Registers r;
            r.ax = 0x0601;
            r.bx = uint16_t(text_attr_ << 8);
            r.cx = uint16_t((top_ << 8) | left_);
            r.dx = uint16_t((bottom_ << 8) | right_);
            Intr(0x10, r);
        }
        row = bottom_;
    } else {
        ++row;
    }
    video_.SetCursor(video_.CursorCol(), row);
}

void Crt::PutGlyph(uint8_t c) {
    int col = video_.CursorCol(), row = video_.CursorRow();
    if (direct_video_) {
        FarPtr cell = video_.Cell(col, row);
        uint8_t* p = mem_.At(cell);
        p[0] = c;
        p[1] = text_attr_;
    } else {
        Registers r;
        // Function 09h writes the glyph and attribute without moving the cursor, which is why both
        // branches share the move below.
        r.ax = uint16_t(0x0900 | c);
        r.bx = text_attr_;
        r.cx = 1;
        Intr(0x10, r);
    }
    if (col >= right_) {
        // The wrap comes right after the last column is filled, so a glyph in the bottom right
        // cell scrolls the window at once. The column is set first because NewLine keeps it.
        video_.SetCursor(left_, row);
        NewLine();
    } else {
        video_.SetCursor(col + 1, row);
    }
}

void Crt::WriteGlyphs(const uint8_t* p, size_t n) {
    if (!direct_video_) {
        for (size_t i = 0; i < n; ++i) PutGlyph(p[i]);
        return;
    }
    // The cursor is read once and set once for each stretch of a row.
    while (n > 0) {
        int col = video_.CursorCol(), row = video_.CursorRow();
        if (col >= right_) {
            PutGlyph(*p++);
            --n;
            continue;
        }
        // The run stops one cell short of the right edge: from column 70 with right_ at 79 it
        // covers 70 to 78, and PutGlyph writes 79 and wraps. It is at least 1 here, so the loop
        // advances.
        size_t run = std::min(n, size_t(right_ - col));
        // A row's cells follow one another in the text segment.
        uint8_t* cell = mem_.At(video_.Cell(col, row));
        size_t i = 0;
#if defined(__SSE2__)
        // Sixteen glyphs at a time, each followed by the attribute.
        const __m128i attr = _mm_set1_epi8(char(text_attr_));
        // Sixteen glyphs fill 32 bytes of cells, and the bound keeps both stores inside the run.
        for (; i + 16 <= run; i += 16) {
            __m128i glyphs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cell + 2 * i),
                             _mm_unpacklo_epi8(glyphs, attr));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cell + 2 * i + 16),
                             _mm_unpackhi_epi8(glyphs, attr));
        }
#endif
        for (; i < run; ++i) {
            cell[2 * i] = p[i];
            cell[2 * i + 1] = text_attr_;
        }
        video_.SetCursor(col + int(run), row);
        p += run;
        n -= run;
    }
}

void Crt::WriteChar(uint8_t c) {
    switch (c) {
        case 7:
            Sound(800);
            Delay(100);
            NoSound();
            break;
        case 8:
            // Backspace moves the cursor without erasing, and stops at the window's left edge.
            if (video_.CursorCol() > left_)
                video_.SetCursor(video_.CursorCol() - 1, video_.CursorRow());
            break;
        case 10:
            NewLine();
            break;
        case 13:
            video_.SetCursor(left_, video_.CursorRow());
            break;
        default:
            PutGlyph(c);
    }
}

void Crt::Write(std::string_view s) {
    for (char c : s) WriteChar(uint8_t(c));
}

// As the screen unit does it on DOS: channel 2 as a square wave with the divisor for hz,
// then the gate and the speaker on through port 0x61.
void Crt::Sound(unsigned hz) {
    if (hz < 19) hz = 19;  // the divisor must fit in 16 bits
    // At 18 Hz the divisor would be 66287; at 19 it is 62799.
    auto divisor = uint16_t(Pit8254Speaker::kInputHz / hz);
    // This control word announces the low byte first, then the high one, so the order of the two
    // writes matters: 800 Hz gives 1491, sent as D3h and 05h.
    OutByte(0x43, 0xB6);
    OutByte(0x42, uint8_t(divisor));
    OutByte(0x42, uint8_t(divisor >> 8));
    // Bits 0 and 1 are the gate and the speaker; the port's other bits are kept.
    OutByte(0x61, uint8_t(InByte(0x61) | 0x03));
}
void Crt::NoSound() {
    OutByte(0x61, uint8_t(InByte(0x61) & 0xFC));
}
void Crt::Delay(unsigned ms) {
    M().Sleep(int64_t(ms) * 1'000'000);
}

Crt& TheCrt() {
    return M().crt();
}

}  // namespace pc
