// The video BIOS (INT 10h) and the adapter's text modes. The screen memory is the one truth
// of the local screen: the console draws what is there.
#pragma once

#include <cstdint>

#include "pc/cpu.h"
#include "pc/machine.h"
#include "pc/memory.h"

namespace pc {

class Video {
  public:
    Video(Memory& mem, VideoAdapter adapter);

    // INT 10h: 00h mode set, 01h cursor shape, 02h/03h cursor position, 05h page, 06h/07h
    // scroll, 08h read, 09h/0Ah write, 0Eh teletype, 0Fh mode, 11h fonts, 12h BL=10h EGA
    // information, 1Ah display combination.
    void Int10(Registers& r);

    VideoAdapter adapter() const { return adapter_; }
    uint8_t Mode() const;
    int Columns() const;
    int Rows() const;
    bool IsMono() const { return Mode() == 7; }
    uint16_t TextSegment() const { return IsMono() ? kMonoTextSegment : kColourTextSegment; }
    FarPtr Cell(int col, int row) const {  // 0-based, page 0
        return {TextSegment(), uint16_t((row * Columns() + col) * 2)};
    }
    // Cursor of page 0, 0-based.
    int CursorCol() const;
    int CursorRow() const;
    void SetCursor(int col, int row);
    bool CursorHidden() const;
    uint8_t CursorStart() const;
    uint8_t CursorEnd() const;

    void SetMode(uint8_t mode);
    // The 8x8 font: 43 rows on an EGA, 50 on a VGA (only in the colour text modes).
    void LoadFont8x8();
    // Blanks (attribute attr) the window and moves its contents up (n > 0) or down (n < 0);
    // n == 0 or |n| >= height clears it.
    void Scroll(int n, int top, int left, int bottom, int right, uint8_t attr);

    // Bumped when the mode or the number of rows changes, so the console redraws everything.
    uint32_t Generation() const { return generation_; }

  private:
    Memory& mem_;
    VideoAdapter adapter_;
    uint32_t generation_ = 0;
};

}  // namespace pc
