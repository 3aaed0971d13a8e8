// The utility unit: the CRC tables, date arithmetic on day numbers from 1900, text and path
// helpers, and allocation that reports failure instead of stopping the program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pc/pstring.h"

namespace utility_detail {

// The CRC of each byte value alone, MSB first (0x1021, the XMODEM and ZMODEM CRC-16).
constexpr std::array<uint16_t, 256> MakeCrc16Table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
        t[i] = uint16_t(c);
    }
    return t;
}

// Reflected, LSB first (0xEDB88320, the CRC-32 of ZMODEM and of zip files).
constexpr std::array<uint32_t, 256> MakeCrc32Table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

}  // namespace utility_detail

inline constexpr std::array<uint16_t, 256> Crc16Table = utility_detail::MakeCrc16Table();
inline constexpr std::array<uint32_t, 256> Crc32Table = utility_detail::MakeCrc32Table();
// The transfer code reaches the CRC-32 table through this pointer; the unit's start sets it.
extern const uint32_t* Crc32TablePtr;

// One byte into the CRC-16. The byte enters at the low end, so the CRC of a block is what
// is left after the block and two more zero bytes; a block followed by its CRC, high byte
// first, and two zero bytes leaves 0.
constexpr uint16_t Crc16Update(uint8_t b, uint16_t crc) {
    return uint16_t((crc << 8) ^ Crc16Table[crc >> 8] ^ b);
}

// One byte into the reflected CRC-32 register (start at 0xFFFFFFFF, complement at the end).
constexpr uint32_t Crc32Update(uint8_t b, uint32_t crc) {
    return (crc >> 8) ^ Crc32Table[(crc ^ b) & 0xFF];
}

// Dates. A day number counts from 1 January 1900 (day 0) to 31 December 2078 (day 65378).
using JulianDate = uint16_t;
inline constexpr JulianDate BadDate = 0xFFFF;

// A moment: its day and the seconds since that day's midnight (0..86399).
struct DateTimeStamp {
    JulianDate date = 0;
    int32_t seconds = 0;
};

// A year below 100 is taken as 19xx, and as 20xx when that falls below the pivot.
extern uint16_t YearPivot;

bool IsLeapYear(uint16_t year);
// 0 for a month outside 1..12.
uint16_t DaysInMonth(uint16_t month, uint16_t year);
// A day of 1900 to 2078, the years that a day number can hold.
bool ValidDate(uint16_t day, uint16_t month, uint16_t year);
// BadDate for a date that is not valid.
JulianDate DateToJulian(uint16_t day, uint16_t month, uint16_t year);
// BadDate gives 0/0/0.
void JulianToDate(JulianDate julian, uint16_t& day, uint16_t& month, uint16_t& year);
// The distance between two moments, in either order, as whole days and the seconds left.
void DateTimeDiff(const DateTimeStamp& a, const DateTimeStamp& b, uint16_t& days, int32_t& secs);
// -1 seconds, the mark of an unknown time, gives 0:00:00.
void SecsToHMS(int32_t secs, uint8_t& hours, uint8_t& minutes, uint8_t& seconds);
// Hours count modulo a day; the result is within one day.
int32_t HMSToSecs(uint8_t hours, uint8_t minutes, uint8_t seconds);
// b = a moved by days and secs (secs may be negative, moving it back).
void IncDateTime(const DateTimeStamp& a, DateTimeStamp& b, uint16_t days, int32_t secs);

// ASCII letters only; other bytes are left alone.
PStr UpcaseString(const PStr& s);
// Four upper-case hexadecimal digits, most significant first.
pc::PString<4> HexWord(uint16_t value);
// DOS paths: "\" separates directories, "X:" names a drive.
PStr AddBackslash(const PStr& s);
// The directory part: "C:\" stays, "C:\DIR\FILE" gives "C:\DIR", "C:FILE" gives "C:".
PStr JustPathName(const PStr& s);
// What follows the last drive or directory, at most 64 characters.
pc::PString<64> JustFileName(const PStr& s);

// Allocation that fails with false and nullptr instead of stopping the program. A size of 0
// succeeds with a block of its own (never nullptr), which is freed like any other, so that
// false always means that the heap is short. The size given to FreeMemNil need not be the
// allocated one: the host heap knows its blocks' sizes.
bool TryGetMem(void*& p, size_t size);
void FreeMemNil(void*& p, size_t size);

template <typename T>
bool TryGetMem(T*& p, size_t size) {
    void* v = nullptr;
    bool ok = TryGetMem(v, size);
    p = static_cast<T*>(v);
    return ok;
}

template <typename T>
void FreeMemNil(T*& p, size_t size) {
    void* v = p;
    FreeMemNil(v, size);
    p = nullptr;
}

// lo <= v <= hi.
constexpr bool InRange(uint16_t v, uint16_t lo, uint16_t hi) {
    return lo <= v && v <= hi;
}

// The DOS open mode for reading a file that others may use meanwhile: read access, deny none.
uint8_t ReadShareMode();

// The unit's start: the allocation policy (the non-throwing allocation in TryGetMem is all
// there is of it) and Crc32TablePtr.
void UtilityInit();
