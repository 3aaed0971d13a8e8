// The sysop's two-line status bar on the top rows of the local screen: information pages about
// the caller, help pages for the hot keys and an about page. Nothing of it goes to the caller;
// while it is up, the door's local output is confined to the rows below it.
#pragma once

#include <cstdint>
#include <string_view>

#include "pc/pstring.h"

extern bool BarVisible;  // rows 1-2 hold the bar and the text window starts at row 3
extern uint8_t BarPage;  // 1..9, the page last drawn; 0 before the first
// Colours a door may change before the bar is first drawn. A foreground above 15 blinks; a
// background counts only its low three bits.
extern uint8_t BarTextColour;
extern uint8_t BarHighlightColour;
extern uint8_t BarBackground;
// The caret convention's state. It is one flag for every line and page: a text with an odd
// number of carets leaves the next line highlighted.
extern bool BarHighlightOn;
// The door's own first line of the about page.
extern PStr DoorAboutLine;
// The local screen was in monochrome text mode when the door started.
extern bool MonoScreen;

struct LocalCursorSlot {
    uint8_t col = 1, row = 1;  // relative to the text window of the moment
    uint8_t attr = 0x07;
};
// The one slot shared by the bar, the sysop's prompts and the transfer window.
extern LocalCursorSlot SavedLocalCursor;

// The unit's start: every variable at its initial value.
void StatusBarInit();

void SaveLocalCursor();
// A position outside the current window is not applied; the attribute is restored anyway.
void RestoreLocalCursor();

// Draws both lines with the caret convention into rows 1 and 2 and makes the bar visible.
void BarDraw(std::string_view line1, std::string_view line2);
void BarRemove();
// A short text at a place of bar row 1 or 2, without carets, touching nothing else.
void BarMark(uint8_t foreground, uint8_t background, int column, int row, std::string_view text);
// 1..9 draw that page, 10 takes the bar away, anything else does nothing.
void BarShowPage(int page);

// The text attribute of a bar colour pair: a foreground above 15 blinks, the background
// counts its low three bits.
uint8_t BarAttribute(uint8_t foreground, uint8_t background);
// The cursor at a place of the screen, through the BIOS, whatever the text window.
void BarPlaceCursor(int column, int row);
