#include "comm/utility.h"

pc::PString<4> HexWord(uint16_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char s[4];
    for (int i = 0; i < 4; ++i) s[i] = kDigits[(value >> (12 - 4 * i)) & 0xF];
    return std::string_view(s, 4);
}
