#include <cstddef>
#include <string>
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

// For a terminal that is not UTF-8: the nearest ASCII character to each glyph; the lines and
// corners of the box characters as - | = +, the blocks and shades as #.
constexpr std::string_view kAsciiControls = " oo****.#o#mfdd*><|!PS_|^v><L-^v";
constexpr std::string_view kAsciiHigh =
    "CueaaaaceeeiiiAA"
    "EaAooouuyOUcLYPf"
    "aiounNao?--%%!<>"
    "###|++++++|+++++"
    "++++-++++++++=++"
    "+++++++++++#####"
    "aBGpSsutFTOd8fen"
    "=+><()/~o..vn2* ";

static_assert(kAsciiControls.size() == 32 && kAsciiHigh.size() == 128);

struct AsciiTable {
    char ascii[256][2] = {};
};

constexpr AsciiTable MakeAsciiTable() {
    AsciiTable t;
    for (int c = 0; c < 256; ++c)
        t.ascii[c][0] = c < 0x20    ? kAsciiControls[size_t(c)]
                        : c < 0x7F  ? char(c)
                        : c == 0x7F ? '^'
                                    : kAsciiHigh[size_t(c - 0x80)];
    return t;
}

constexpr AsciiTable kAscii = MakeAsciiTable();

}  // namespace

const char* Cp437ToUtf8(uint8_t c) {
    return kGlyphs.utf8[c];
}

const char* Cp437ToAscii(uint8_t c) {
    return kAscii.ascii[c];
}

std::string Cp437ToLogText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<uint8_t>(ch);
        if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F))
            out += ch;
        else if (c >= 0x80)
            out += Cp437ToUtf8(c);
        // CR, the bell and the other control characters steer a screen; a log line has
        // none of them.
    }
    return out;
}

}  // namespace pc::host
