/*
 * Answers the video BIOS calls for the text modes by keeping the emulated machine's own memory up
 * to date. Mode, screen size, cursor position and cursor shape live in the BIOS data area and the
 * characters in screen memory, so the getters read them afresh and see what a program has written
 * there itself. Int10 decodes the registers and hands the larger jobs to SetMode, LoadFont8x8 and
 * Scroll. A change of mode or row count also raises a counter that tells a viewer to redraw.
 */
#include "pc/video.h"

#include <algorithm>
#include <cstring>

namespace pc {

namespace {
constexpr uint8_t kBlank = 0x20;
}

// SetMode uses both members, so it runs after they are set. Neither mode number has bit 7, so the
// screen starts out blank.
Video::Video(Memory& mem, VideoAdapter adapter) : mem_(mem), adapter_(adapter) {
    SetMode(adapter == VideoAdapter::kMono ? 7 : 3);
}

uint8_t Video::Mode() const {
    return mem_.Bda(bda::kVideoMode) & 0x7F;
}
int Video::Columns() const {
    return mem_.BdaWord(bda::kColumns);
}
int Video::Rows() const {
    // The CGA and the monochrome adapter have no row count in the data area.
    if (adapter_ == VideoAdapter::kCga || adapter_ == VideoAdapter::kMono) return 25;
    return mem_.Bda(bda::kRowsMinusOne) + 1;
}

int Video::CursorCol() const {
    return mem_.Bda(bda::kCursorPos);
}
int Video::CursorRow() const {
    return mem_.Bda(bda::kCursorPos + 1);
}
// The position is one word per page, column in the low byte and row in the high byte. Nothing is
// clamped here: a caller must pass a cell that is on the screen or accept what it gets.
void Video::SetCursor(int col, int row) {
    mem_.SetBda(bda::kCursorPos, uint8_t(col));
    mem_.SetBda(bda::kCursorPos + 1, uint8_t(row));
}
uint8_t Video::CursorStart() const {
    return mem_.Bda(bda::kCursorShape + 1);
}
uint8_t Video::CursorEnd() const {
    return mem_.Bda(bda::kCursorShape);
}
// Bits 5 and 6 of the start line switch the cursor: the value 01 there hides it, so a shape word
// of 0x2000 is a hidden cursor.
bool Video::CursorHidden() const {
    return (CursorStart() & 0x60) == 0x20;
}

void Video::SetMode(uint8_t mode) {
    // Bit 7 asks for the mode without clearing the screen: 0x83 sets mode 3 and keeps the text.
    bool clear = !(mode & 0x80);
    mode &= 0x7F;
    if (adapter_ == VideoAdapter::kMono)
        mode = 7;
    else if (mode == 7)
        mode = 3;                       // a colour adapter has no monochrome text mode
    // Leaving here changes nothing: the data area, the screen and the counter stay as they were.
    if (mode > 3 && mode != 7) return;  // graphics modes are not provided
    int cols = (mode == 0 || mode == 1) ? 40 : 80;
    mem_.SetBda(bda::kVideoMode, mode);
    mem_.SetBdaWord(bda::kColumns, uint16_t(cols));
    // A page is the 25-row screen rounded up: 40 * 25 * 2 = 2000 bytes fit in 0x800, 80 * 25 * 2 =
    // 4000 in 0x1000.
    mem_.SetBdaWord(bda::kPageSize, uint16_t(cols == 40 ? 0x800 : 0x1000));
    mem_.SetBdaWord(bda::kPageOffset, 0);
    mem_.SetBda(bda::kActivePage, 0);
    mem_.SetBdaWord(bda::kCrtcPort, mode == 7 ? 0x3B4 : 0x3D4);
    mem_.SetBda(bda::kRowsMinusOne, 24);
    mem_.SetBdaWord(bda::kCharHeight, adapter_ == VideoAdapter::kVga ? 16 : 14);
    for (int p = 0; p < 8; ++p) mem_.SetBdaWord(uint16_t(bda::kCursorPos + 2 * p), 0);
    mem_.SetBdaWord(bda::kCursorShape, mode == 7 ? 0x0B0C : 0x0607);
    // Bits 4 and 5 of the equipment word tell the display type; the other bits describe other
    // hardware and must survive.
    uint16_t eq = mem_.BdaWord(bda::kEquipment) & ~0x30;
    mem_.SetBdaWord(bda::kEquipment, uint16_t(eq | (mode == 7 ? 0x30 : 0x20)));
    if (clear) {
        // TextSegment() goes by the stored mode, so the mode byte has to be written before this
        // point. The loop fills 0x4000 cells, 32 KB, which covers the pages behind the first one
        // too.
        uint8_t* cells = mem_.At({TextSegment(), 0});
        for (int i = 0; i < 0x4000; ++i) {
            cells[2 * i] = kBlank;
            cells[2 * i + 1] = 0x07;
        }
    }
    ++generation_;
}

void Video::LoadFont8x8() {
    if (adapter_ != VideoAdapter::kVga && adapter_ != VideoAdapter::kEga) return;
    if (Mode() == 7) return;
    // The scan lines divided by 8 give the rows: 400 / 8 = 50 on a VGA, 350 / 8 = 43 on an EGA.
    // One less is stored, and the text already on the screen is left alone.
    mem_.SetBda(bda::kRowsMinusOne, adapter_ == VideoAdapter::kVga ? 49 : 42);
    mem_.SetBdaWord(bda::kCharHeight, 8);
    // The font load leaves an underline cursor on the last lines of the smaller cell.
    mem_.SetBdaWord(bda::kCursorShape, 0x0607);
    ++generation_;
}

void Video::Scroll(int n, int top, int left, int bottom, int right, uint8_t attr) {
    int cols = Columns(), rows = Rows();
    // Programs may pass a corner beyond the screen to mean its edge, so the far corner is cut to
    // fit. The near corner is not checked and must not be negative.
    right = std::min(right, cols - 1);
    bottom = std::min(bottom, rows - 1);
    if (top > bottom || left > right) return;
    int height = bottom - top + 1;
    int width = right - left + 1;
    // Clearing becomes a scroll up by the full height: no row is left to move and the blanking
    // below covers the whole window.
    if (n == 0 || n >= height || -n >= height) n = height;
    auto row_ptr = [&](int row) { return mem_.At(Cell(left, row)); };
    int count = std::abs(n);
    size_t row_bytes = size_t(width) * 2;
    if (width == cols) {
        // Rows as wide as the screen follow one another: the window moves in one go.
        size_t bytes = size_t(height - count) * row_bytes;
        if (n > 0 && bytes > 0)
            std::memmove(row_ptr(top), row_ptr(top + count), bytes);
        else if (bytes > 0)
            std::memmove(row_ptr(top + count), row_ptr(top), bytes);
    } else if (n > 0) {
        // Rows are copied in the direction of the scroll, so a row is read before it is
        // overwritten. Scrolling up therefore starts at the top, scrolling down at the bottom.
        for (int row = top; row + count <= bottom; ++row)
            std::copy_n(row_ptr(row + count), row_bytes, row_ptr(row));
    } else {
        for (int row = bottom; row - count >= top; --row)
            std::copy_n(row_ptr(row - count), row_bytes, row_ptr(row));
    }
    // The first new row is blanked from its first cell, doubling what is done at each copy;
    // the other rows are copies of it.
    int fill_from = n > 0 ? bottom - count + 1 : top;
    uint8_t* first = row_ptr(fill_from);
    first[0] = kBlank;
    first[1] = attr;
    // For 80 columns, 160 bytes, the filled part grows 2, 4, 8 up to 128, and the last copy is cut
    // to the 32 bytes left.
    for (size_t done = 2; done < row_bytes; done *= 2)
        std::memcpy(first + done, first, std::min(done, row_bytes - done));
    for (int row = fill_from + 1; row < fill_from + count; ++row)
        std::memcpy(row_ptr(row), first, row_bytes);
}

void Video::Int10(Registers& r) {
    switch (r.ah()) {
        case 0x00:
            SetMode(r.al());
            break;
        case 0x01:
            mem_.SetBdaWord(bda::kCursorShape, r.cx);
            break;
        case 0x02:
            // Positions for other pages are ignored, since one page is all that is shown.
            if (r.bh() == 0) SetCursor(r.dl(), r.dh());
            break;
        case 0x03:
            r.set_dl(uint8_t(CursorCol()));
            r.set_dh(uint8_t(CursorRow()));
            r.cx = mem_.BdaWord(bda::kCursorShape);
            break;
        case 0x05:
            break;  // one page is enough for the door
        case 0x06:
        case 0x07: {
            // AL = 0 clears the window in both directions. Otherwise the sign carries the
            // direction, so 07h with AL = 5 becomes -5.
            int n = r.al() == 0 ? 0 : (r.ah() == 0x06 ? r.al() : -int(r.al()));
            Scroll(n, r.ch(), r.cl(), r.dh(), r.dl(), r.bh());
            break;
        }
        case 0x08: {
            FarPtr c = Cell(CursorCol(), CursorRow());
            r.set_al(mem_.Byte(c));
            r.set_ah(mem_.Byte(c + 1));
            break;
        }
        case 0x09:
        case 0x0A: {
            // Written from the cursor on without moving it, stopping at the end of the page.
            int pos = CursorRow() * Columns() + CursorCol();
            int end = Rows() * Columns();
            for (int i = 0; i < r.cx && pos + i < end; ++i) {
                FarPtr c{TextSegment(), uint16_t((pos + i) * 2)};
                mem_.SetByte(c, r.al());
                // 0Ah leaves the colours of the cells as they are.
                if (r.ah() == 0x09) mem_.SetByte(c + 1, r.bl());
            }
            break;
        }
        case 0x0E: {
            int col = CursorCol(), row = CursorRow();
            switch (r.al()) {
                case 7:
                    break;
                case 8:
                    if (col > 0) --col;
                    break;
                case 10:
                    ++row;
                    break;
                case 13:
                    col = 0;
                    break;
                default:
                    // Teletype output writes the character alone; the cell keeps its attribute.
                    mem_.SetByte(Cell(col, row), r.al());
                    ++col;
            }
            if (col >= Columns()) col = 0, ++row;
            if (row >= Rows()) {
                // The new bottom row takes its colour from the old one, read before the scroll
                // moves it. After a wrap col is already 0, so the first cell of the row decides.
                uint8_t attr = mem_.Byte(Cell(col, Rows() - 1) + 1);
                Scroll(1, 0, 0, Rows() - 1, Columns() - 1, attr);
                row = Rows() - 1;
            }
            SetCursor(col, row);
            break;
        }
        case 0x0F:
            r.set_al(Mode());
            r.set_ah(uint8_t(Columns()));
            r.set_bh(0);
            break;
        case 0x11:
            if (r.al() == 0x12 || r.al() == 0x02)
                LoadFont8x8();
            else if (r.al() == 0x14 || r.al() == 0x11 || r.al() == 0x04 || r.al() == 0x01) {
                if (adapter_ == VideoAdapter::kVga || adapter_ == VideoAdapter::kEga) {
                    mem_.SetBda(bda::kRowsMinusOne, 24);
                    ++generation_;
                }
            }
            break;
        case 0x12:
            // A program finds an EGA by seeing BL change from 10h, so on other adapters the
            // registers must stay untouched.
            if (r.bl() == 0x10 &&
                (adapter_ == VideoAdapter::kVga || adapter_ == VideoAdapter::kEga)) {
                r.set_bh(IsMono() ? 1 : 0);
                r.set_bl(3);    // 256 KB
                r.cx = 0x0009;  // switch settings and feature bits
            }
            break;
        case 0x1A:
            if (r.al() == 0 && adapter_ == VideoAdapter::kVga) {
                // AL = 1Ah in the answer is what tells a program that the call exists.
                r.set_al(0x1A);
                r.set_bl(IsMono() ? 7 : 8);
                r.set_bh(0);
            }
            break;
        default:
            break;
    }
}

}  // namespace pc
