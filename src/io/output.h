// The output pipeline: every text goes to the local screen through the local emulation and,
// in remote mode, to the caller, with its bar codes, text macros and "@" colour codes
// expanded on the way. Also the short ANSI operations and the field formatting helpers.
#pragma once

#include <cstdint>
#include <string_view>

#include "pc/pstring.h"

// Code-expansion switches.
extern bool BarCodesOn;
extern bool TextMacrosOn;
extern bool ColourCodesOn;

void SendText(std::string_view text);
void SendLine(std::string_view text);
void SendNewLine();
void ClearScreen();
void GotoXY(uint8_t column, uint8_t row);
void SaveCursor();
void RestoreCursor();
void SetColour(uint8_t colour);
void SetColourPair(uint8_t foreground, uint8_t background);
// The SGR sequence of a DOS colour (0..15, +128 to blink) without its final "m".
PStr AnsiColour(uint8_t colour);
PStr AnsiBackground(uint8_t colour, bool continuation);
PStr ExpandBarCodes(std::string_view text);
void LocalWrite(std::string_view text);
// One character to the caller's port, waiting while its transmit ring is full.
void SendChar(char c);
void GiveTimeSlice();
void FlushInput();
void FlushOutput();
void FlushBoth();

// B block, H half, U underline, N none; any other letter is ignored.
void CursorShape(char letter);
char RememberedCursorLetter();

PStr IntToStr(int32_t value, int width);
PStr RealToStr(double value, int width, int decimals);
PStr PadRight(std::string_view text, int width, char fill);
PStr PadCentre(std::string_view text, int width, char fill);
PStr TwoDigits(uint8_t value);

void OutputInit();
