// The text macros (@USERNAME@ and the others), the "@" colour codes (@X followed by two
// hexadecimal digits), and the time and date texts that the macros and the call monitor show.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pc/pstring.h"

// One "@" colour code: its two digits and what replaces it when ANSI is on.
struct ColourCodeEntry {
    std::array<char, 2> code{};
    std::array<char, 12> text{};  // the longest, "\e[0m\e[0;37m", has 11 characters
    uint8_t length = 0;
    // 1..4: the code stands for the configuration's colour sequence of that number, which the
    // board's file gives and a sysop may change, so it is looked up when the code is expanded.
    uint8_t colour_string = 0;

    constexpr std::string_view Text() const { return {text.data(), length}; }
};

inline constexpr size_t kColourCodes = 149;

namespace macros_detail {

constexpr char kAnsiDigits[] = "04261537";

constexpr void Append(ColourCodeEntry& e, std::string_view s) {
    for (char c : s) e.text[e.length++] = c;
}

// The foreground part shared by most codes: bold for the bright colours, then the colour.
constexpr void AppendForeground(ColourCodeEntry& e, int x) {
    Append(e, x < 8 ? "\x1b[0;3" : "\x1b[1;3");
    e.text[e.length++] = kAnsiDigits[x % 8];
}

constexpr std::array<ColourCodeEntry, kColourCodes> BuildColourCodeTable() {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::array<ColourCodeEntry, kColourCodes> table{};
    size_t i = 0;
    for (int y = 0; y <= 8; ++y) {
        for (int x = 0; x <= 15; ++x) {
            ColourCodeEntry& e = table[i++];
            e.code = {kHex[y], kHex[x]};
            if (y == 0) {
                Append(e, "\x1b[0m");
                AppendForeground(e, x);
                Append(e, "m");
            } else if (y == 8) {
                AppendForeground(e, x);
                Append(e, "m\x1b[5m");
            } else if (x == 15) {
                // Bold in the terminal's own foreground: the code has no digit left for white.
                Append(e, "\x1b[0;1;4");
                e.text[e.length++] = kAnsiDigits[y];
                Append(e, "m");
            } else {
                AppendForeground(e, x);
                Append(e, ";4");
                e.text[e.length++] = kAnsiDigits[y];
                Append(e, "m");
            }
        }
    }
    ColourCodeEntry& reset = table[i++];
    reset.code = {'9', '0'};
    Append(reset, "\x1b[00m");
    for (uint8_t n = 1; n <= 4; ++n) {
        ColourCodeEntry& e = table[i++];
        e.code = {'9', char('0' + n)};
        e.colour_string = n;
    }
    return table;
}

}  // namespace macros_detail

// 00..8F, then 90..94; 95..9F and every code with a first digit above 9 have no entry.
inline constexpr std::array<ColourCodeEntry, kColourCodes> ColourCodeTable =
    macros_detail::BuildColourCodeTable();

// Indexed by the DOS day of the week, 0 = Sunday.
inline constexpr std::array<std::string_view, 7> DayNames{
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexed by the month 1..12; entry 0 is no month.
inline constexpr std::array<std::string_view, 13> MonthNames{
    "",     "January", "February",  "March",   "April",    "May",     "June",
    "July", "August",  "September", "October", "November", "December"};

// The entry of a code's two digits (letters in either case), or null when the code has none.
const ColourCodeEntry* FindColourCode(char first, char second);

// Replaces the macros in place, from the first "@" on, until an "@" that starts no known
// macro; the result is cut to 255 characters. The first "@CLREOL@" becomes "\e[0K" before
// that. "@CLS@" clears the screen while it is being expanded.
void ExpandMacros(PStr& text);
// Replaces every "@" colour code in place: by its sequence when ANSI is on, by nothing when
// it is off or the code has no entry.
void ExpandColourCodes(PStr& text);

// The time of day from the DOS clock. U: 12-hour with " a.m." or " p.m.", the afternoon's
// hours right-aligned in two places; any other style: 24-hour.
PStr FormatTime(char style);
// Today's date from the DOS clock. L: Monday December 21, 2026; M: Mon 2026-12-21;
// U: 12/21/26; any other style: 26-12-21.
PStr FormatDate(char style);
