// The local copy of everything the caller sees: a small ANSI state machine that interprets the
// escape sequences meant for the caller's terminal and draws through the screen unit's text
// window, so that the status bar above the window is never written over. Also the switch
// between 25 lines and 43/50 lines.
#pragma once

#include <cstdint>
#include <string_view>

// Settings a door may change before output starts.
extern bool AnsiIgnoreModes;       // "h" and "l" do nothing
extern bool AnsiEraseFromCursor;   // an omitted J/K parameter means 0 (else 2)
extern bool AnsiReverseNoBlink;    // reversing clears the attribute's top bit
extern bool AnsiStayAtEdge;        // a write in the last column does not leave the cursor wrapped
extern uint16_t AnsiScreenWidth;   // the width that the erase commands use
extern uint16_t AnsiScreenHeight;  // the height that erasing to the end of the screen uses

struct AnsiEmulator {
    static constexpr int kMaxPending = 10;
    static constexpr int kMaxParams = 5;
    static constexpr int kMaxDigits = 5;

    enum State : uint8_t { kGround = 0, kEscape = 1, kBracket = 2, kSeparator = 3, kNumber = 4 };

    uint8_t state = kGround;
    // The raw bytes of the sequence being read, so an abandoned one can be shown as text.
    uint8_t pending[kMaxPending] = {};
    uint8_t pending_len = 0;
    char digits[kMaxParams][kMaxDigits] = {};
    uint8_t digit_count[kMaxParams] = {};
    int16_t value[kMaxParams] = {};
    bool omitted[kMaxParams] = {};
    uint8_t param_index = 1;  // 1..5
    bool reverse = false, bold = false, blink = false;
    uint8_t saved_col = 1, saved_row = 1;
};

extern AnsiEmulator Ansi;
// The screen is in the 43/50-line mode.
extern bool ExtendedLines;

// The unit's start: the settings at their defaults, the emulator in its ground state.
void AnsiEmulatorInit();
// Feeds every byte of text, in order; a sequence may span calls.
void AnsiWrite(std::string_view text);
// Forgets the sequence being read; the rendition and the saved cursor stay.
void AnsiReset();
// 25 lines <-> 43/50 lines (Shift+End); without an EGA or VGA the screen is reset to 25.
void ToggleScreenLines();
