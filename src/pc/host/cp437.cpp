#include <cstddef>
#include <string_view>

#include "pc/host/console.h"

namespace pc::host {

namespace {

// The screen glyphs of the bytes that are not printable ASCII, in code order: the screen shows
// the control characters as pictures, and 0x00 and 0xFF (the no-break space) as blanks.
constexpr std::string_view kControls = " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼";
constexpr std::string_view kDelete = "⌂";
constexpr std::string_view kHigh =
    "ÇüéâäàåçêëèïîìÄÅ"
    "ÉæÆôöòûùÿÖÜ¢£¥₧ƒ"
    "áíóúñÑªº¿⌐¬½¼¡«»"
    "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
    "└┴┬├─┼╞╟╚╔╩╦╠═╬╧"
    "╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    "αßΓπΣσµτΦΘΩδ∞φε∩"
    "≡±≥≤⌠⌡÷≈°∙·√ⁿ²■ ";

constexpr size_t Utf8Length(char lead) {
    auto b = static_cast<unsigned char>(lead);
    return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

constexpr size_t GlyphCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += Utf8Length(s[i])) ++n;
    return n;
}

static_assert(GlyphCount(kControls) == 32 && GlyphCount(kDelete) == 1 && GlyphCount(kHigh) == 128);

struct GlyphTable {
    char utf8[256][4] = {};  // at most three bytes and the terminating zero
};

constexpr void Fill(GlyphTable& t, int code, std::string_view glyphs) {
    for (size_t i = 0; i < glyphs.size(); ++code) {
        size_t n = Utf8Length(glyphs[i]);
        for (size_t k = 0; k < n; ++k) t.utf8[code][k] = glyphs[i + k];
        i += n;
    }
}

constexpr GlyphTable MakeGlyphTable() {
    GlyphTable t;
    Fill(t, 0x00, kControls);
    for (int c = 0x20; c < 0x7F; ++c) t.utf8[c][0] = char(c);
    Fill(t, 0x7F, kDelete);
    Fill(t, 0x80, kHigh);
    return t;
}

constexpr GlyphTable kGlyphs = MakeGlyphTable();

}  // namespace

const char* Cp437ToUtf8(uint8_t c) {
    return kGlyphs.utf8[c];
}

}  // namespace pc::host
