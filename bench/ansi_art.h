// A deterministic stream of ANSI art as boards carry it: colour changes, cursor positioning
// and forward skips, code page 437 shades, blocks and box lines, CR LF line ends and the odd
// clear. Every byte is printable ASCII, a control that both terminals act on, or a code page
// 437 graphic from 0xB0 up, so that an 8-bit terminal does not take any of it for a C1 control.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ansiart {

class Rng {
  public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint32_t Next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return uint32_t(s_ >> 16);
    }
    int Below(int n) { return int(Next() % uint32_t(n)); }

  private:
    uint64_t s_;
};

inline void AppendNumber(std::string& out, int n) {
    out += std::to_string(n);
}

inline void AppendColour(std::string& out, Rng& rng) {
    out += "\x1b[";
    switch (rng.Below(5)) {
        case 0:
            out += "0;";
            AppendNumber(out, 30 + rng.Below(8));
            break;
        case 1:
            out += "1;";
            AppendNumber(out, 30 + rng.Below(8));
            out += ';';
            AppendNumber(out, 40 + rng.Below(8));
            break;
        case 2:
            AppendNumber(out, 40 + rng.Below(8));
            break;
        case 3:
            AppendNumber(out, 30 + rng.Below(8));
            break;
        default:
            out += rng.Below(4) == 0 ? "5;" : "";
            out += "0";
    }
    out += 'm';
}

// One line of at most 79 visible columns, so that neither terminal wraps it.
inline void AppendLine(std::string& out, Rng& rng) {
    static constexpr unsigned char kShades[] = {0xB0, 0xB1, 0xB2, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF};
    static constexpr unsigned char kBox[] = {0xC4, 0xCD, 0xB3, 0xBA, 0xDA, 0xBF, 0xC0, 0xD9,
                                             0xC9, 0xBB, 0xC8, 0xBC, 0xC3, 0xB4, 0xC5, 0xFE};
    static constexpr const char* kWords[] = {"speed", "the", "BOARD", "node", "of", "ANSI",
                                             "art",   "by",  "call",  "now",  "|",  "-=*=-"};
    int col = 0;
    while (col < 70) {
        int room = 79 - col;
        switch (rng.Below(10)) {
            case 0:
            case 1:
                AppendColour(out, rng);
                break;
            case 2:
            case 3:
            case 4: {
                int n = 1 + rng.Below(std::min(12, room));
                unsigned char c = kShades[rng.Below(8)];
                for (int i = 0; i < n; ++i) out += char(c);
                col += n;
                break;
            }
            case 5:
            case 6: {
                int n = 1 + rng.Below(std::min(8, room));
                for (int i = 0; i < n; ++i) out += char(kBox[rng.Below(16)]);
                col += n;
                break;
            }
            case 7: {
                std::string w = kWords[rng.Below(12)];
                if (int(w.size()) + 1 > room) return;
                out += w;
                out += ' ';
                col += int(w.size()) + 1;
                break;
            }
            case 8: {
                int n = 1 + rng.Below(std::min(6, room));
                out += "\x1b[";
                AppendNumber(out, n);
                out += 'C';
                col += n;
                break;
            }
            default: {
                int n = 1 + rng.Below(std::min(6, room));
                out.append(size_t(n), ' ');
                col += n;
            }
        }
    }
}

// About `bytes` bytes of art: screens of 24 lines, some cleared first, some drawn as boxes
// placed with cursor positioning.
inline std::string MakeAnsiArt(size_t bytes, uint64_t seed = 0x5eed6a7e) {
    Rng rng(seed);
    std::string out;
    out.reserve(bytes + 4096);
    while (out.size() < bytes) {
        if (rng.Below(4) == 0) out += "\x1b[0m\x1b[2J";
        out += "\x1b[1;1H";
        for (int line = 0; line < 24; ++line) {
            AppendLine(out, rng);
            out += "\x1b[0m\r\n";
        }
        // A panel drawn by positioning each of its rows.
        int top = 2 + rng.Below(12), left = 2 + rng.Below(40), width = 10 + rng.Below(30);
        AppendColour(out, rng);
        for (int row = 0; row < 8; ++row) {
            out += "\x1b[";
            AppendNumber(out, top + row);
            out += ';';
            AppendNumber(out, left);
            out += 'H';
            char edge = row == 0 || row == 7 ? char(0xCD) : ' ';
            out += char(row == 0 ? 0xC9 : row == 7 ? 0xC8 : 0xBA);
            out.append(size_t(width), edge);
            out += char(row == 0 ? 0xBB : row == 7 ? 0xBC : 0xBA);
        }
        out += "\x1b[0m\x1b[25;1H\r\n";
    }
    return out;
}

}  // namespace ansiart
