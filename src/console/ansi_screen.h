// The layer behind the local emulation's parser: what each recognised piece does on the local
// screen, drawn through the screen unit's text window so that the status bar above the window
// is never written over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console/ansi_parser.h"

namespace pc {
class Crt;
}

// What the screen layer reads: the settings a door may change before output starts, and the
// screen's line mode.
struct AnsiSettings {
    bool ignore_modes = true;        // "h" and "l" do nothing
    bool erase_from_cursor = false;  // an omitted J/K parameter means 0 (else 2)
    bool reverse_no_blink = false;   // reversing clears the attribute's top bit
    bool stay_at_edge = false;       // a write in the last column does not leave it wrapped
    uint16_t screen_width = 80;      // the width that the erase commands use; a mode set sets it
    uint16_t screen_height = 25;     // the height that erasing to the end of the screen uses
    bool extended_lines = false;     // the screen is in the 43/50-line mode
};

class AnsiScreen final : public AnsiOps {
  public:
    explicit AnsiScreen(AnsiSettings& settings, pc::Crt* crt = nullptr)
        : settings_(&settings), crt_(crt) {}

    // The screen unit drawn on.
    void Attach(pc::Crt& crt) { crt_ = &crt; }

    void Text(const uint8_t* p, size_t n) override;
    void Control(uint8_t c) override;
    void Sequence(const AnsiSequence& s) override;
    void Abandoned(const uint8_t* p, size_t n) override;

    // The rendition, and the cursor of "s" and "u".
    bool reverse = false, bold = false, blink = false;
    uint8_t saved_col = 1, saved_row = 1;

  private:
    void WriteGround(uint8_t c);
    void Bell();
    void EraseColumns(int y, int a, int b);
    void EraseRange(int x1, int y1, int x2, int y2);
    void SetRendition(int p);
    void SetMode(int p);

    AnsiSettings* settings_;
    pc::Crt* crt_;
};
