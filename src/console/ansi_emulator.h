// The local copy of everything the caller sees: the door's one local ANSI emulation, a byte
// parser (console/ansi_parser.h) in front of the local screen (console/ansi_screen.h), which
// draws through the screen unit's text window so that the status bar above the window is
// never written over. Also the switch between 25 lines and 43/50 lines.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/ansi_screen.h"

// What the door's emulation reads: its settings and line mode, by the names a door uses.
extern AnsiSettings LocalAnsiSettings;

// Settings a door may change before output starts.
inline bool& AnsiIgnoreModes = LocalAnsiSettings.ignore_modes;
inline bool& AnsiEraseFromCursor = LocalAnsiSettings.erase_from_cursor;
inline bool& AnsiReverseNoBlink = LocalAnsiSettings.reverse_no_blink;
inline bool& AnsiStayAtEdge = LocalAnsiSettings.stay_at_edge;
inline uint16_t& AnsiScreenWidth = LocalAnsiSettings.screen_width;
inline uint16_t& AnsiScreenHeight = LocalAnsiSettings.screen_height;
// The screen is in the 43/50-line mode.
inline bool& ExtendedLines = LocalAnsiSettings.extended_lines;

// The unit's start: the settings at their defaults, the emulation in its ground state with
// the rendition off and the saved cursor at 1, 1.
void AnsiEmulatorInit();
// Feeds every byte of text, in order; a sequence may span calls.
void AnsiWrite(std::string_view text);
// Forgets the sequence being read; the rendition and the saved cursor stay.
void AnsiReset();
// Between sequences.
bool AnsiInGround();
// 25 lines <-> 43/50 lines (Shift+End); without an EGA or VGA the screen is reset to 25.
void ToggleScreenLines();
