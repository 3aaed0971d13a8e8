/*
 * Checks the comm utilities against independent references: the CRC-16 against a bit-by-bit
 * version, the CRC-32 against zlib, and the day numbers against std::chrono. Most other behaviour
 * is pinned by tables of inputs and expected results, with the input named in the failure message.
 * YearPivot is a global that decides how two-digit years are read, so the test that moves it calls
 * UtilityInit to bring it back to 1900. Several tests preload output arguments with an unlikely
 * value, so that a call which leaves them alone fails.
 */
#include "comm/utility.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. That question sits in a
// nested #if, because a compiler without __has_feature could not parse it on the same line as the
// defined() check.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Messages of every length up to 300, of bytes from a fixed generator, and one of all 256
// byte values.
std::vector<std::string> SampleMessages() {
    std::vector<std::string> messages;
    // The seed is fixed, so a failure repeats on the next run, and it runs on from one message to
    // the next, so a longer message does not simply extend a shorter one.
    uint32_t seed = 12345;
    // Lengths are 0, 7, 14 and so on to 294: 43 messages, the empty one among them.
    for (size_t len = 0; len <= 300; len += 7) {
        std::string m;
        for (size_t i = 0; i < len; ++i) {
            seed = seed * 1103515245 + 12345;
            // Bits 16 to 23 are used because the low bits of a generator modulo a power of two
            // repeat after a short period.
            m += char(seed >> 16);
        }
        messages.push_back(m);
    }
    std::string all;
    // The counter is an int: a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) all += char(b);
    messages.push_back(all);
    return messages;
}

// Adds no zero bytes itself; the caller appends the two that finish the CRC. The cast keeps bytes
// from 0x80 up from turning negative where char is signed.
uint16_t Crc16Of(const std::string& m) {
    uint16_t crc = 0;
    for (char c : m) crc = Crc16Update(uint8_t(c), crc);
    return crc;
}

// The CRC-16 as published, bit by bit and without the two trailing zero bytes.
uint16_t Crc16Bitwise(const std::string& m) {
    uint16_t crc = 0;
    for (char c : m) {
        // Each byte enters at the top of the register, which is why no trailing zeros are needed.
        // For the byte 0x01 the register is 0x0100, seven shifts make it 0x8000, and the eighth
        // drops the top bit and leaves 0x1021.
        crc ^= uint16_t(uint8_t(c) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Returns the raw register, not the finished CRC: the caller inverts it, or goes on feeding bytes
// to reach the residue.
uint32_t Crc32Register(const std::string& m, uint32_t crc = 0xFFFFFFFF) {
    for (char c : m) crc = Crc32Update(uint8_t(c), crc);
    return crc;
}

TEST(CrcTest, Crc16CheckValue) {
    // The zeros are added as characters, since a zero inside the literal would end the string
    // built from it.
    EXPECT_EQ(Crc16Of(std::string("123456789") + '\0' + '\0'), 0x31C3);
}

// A block's CRC is what the block and two zero bytes leave; the block, its CRC (high byte
// first) and two zero bytes leave 0, which is how a received block is checked.
TEST(CrcTest, Crc16MatchesTheBitwiseCrcAndChecksToZero) {
    for (const std::string& m : SampleMessages()) {
        SCOPED_TRACE(m.size());
        uint16_t crc = Crc16Of(m + '\0' + '\0');
        EXPECT_EQ(crc, Crc16Bitwise(m));
        std::string checked = m + char(crc >> 8) + char(crc) + '\0' + '\0';
        EXPECT_EQ(Crc16Of(checked), 0);
    }
}

TEST(CrcTest, Crc32MatchesZlib) {
    UtilityInit();
    EXPECT_EQ(Crc32TablePtr, Crc32Table.data());
    // zlib's own table is the reference, so all 256 entries are compared before any message is
    // tried.
    const z_crc_t* zlib_table = get_crc_table();
    for (int i = 0; i < 256; ++i) EXPECT_EQ(Crc32Table[i], zlib_table[i]) << i;

    for (const std::string& m : SampleMessages()) {
        SCOPED_TRACE(m.size());
        // zlib inverts the register at the start and at the end by itself, so only our side needs
        // the inversion here.
        uint32_t crc = ~Crc32Register(m);
        EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(m.data()), uInt(m.size())));
        // A block followed by its CRC, low byte first, leaves the fixed residue.
        std::string checked = m;
        for (int i = 0; i < 4; ++i) checked += char(crc >> (8 * i));
        // The residue does not depend on the message. The register holds the inverse of the CRC,
        // so feeding the CRC low byte first combines the two into all ones every time, even for
        // the empty message, whose CRC is 0.
        EXPECT_EQ(Crc32Register(checked), 0xDEBB20E3u);
    }
}

TEST(DateTest, LeapYearsAndMonthLengths) {
    // Centuries are leap only when 400 divides them, and multiples of 4000 are a further
    // exception: 2400 is leap, 4000 and 8000 are not.
    const struct {
        uint16_t year;
        bool leap;
    } leap[] = {{1900, false}, {1996, true}, {1997, false}, {2000, true},
                {2100, false}, {2400, true}, {4000, false}, {8000, false}};
    for (const auto& c : leap) EXPECT_EQ(IsLeapYear(c.year), c.leap) << c.year;

    // Two-digit years count from the pivot, so 96 has the February of 1996 and 0 that of 1900. A
    // month outside 1 to 12 has 0 days.
    const struct {
        uint16_t month, year, days;
    } months[] = {{1, 2026, 31}, {2, 1900, 28}, {2, 2000, 29},  {2, 96, 29},  {2, 0, 28},
                  {4, 2026, 30}, {9, 2026, 30}, {12, 2026, 31}, {0, 2026, 0}, {13, 2026, 0}};
    for (const auto& c : months)
        EXPECT_EQ(DaysInMonth(c.month, c.year), c.days) << c.month << "/" << c.year;
}

TEST(DateTest, ValidDatesAndDayNumbers) {
    // Day 0 is 1 January 1900. As that year's February has 28 days, 1 March is 31 + 28 = 59. The
    // years 1900 to 1969 hold 17 leap days, so 1 January 1970 is 70 * 365 + 17 = 25567.
    const struct {
        uint16_t day, month, year;
        JulianDate julian;  // BadDate for a date that is not valid
    } cases[] = {
        {1, 1, 1900, 0},        {31, 1, 1900, 30},      {1, 2, 1900, 31},
        {28, 2, 1900, 58},      {1, 3, 1900, 59},       {1, 1, 1901, 365},
        {1, 1, 1970, 25567},    {29, 2, 1996, 35122},   {31, 12, 1999, 36523},
        {31, 12, 99, 36523},    {1, 1, 2000, 36524},    {1, 1, 0, 0},
        {31, 12, 2078, 65378},  {1, 1, 2079, BadDate},  {31, 12, 1899, BadDate},
        {29, 2, 1900, BadDate}, {29, 2, 2001, BadDate}, {31, 4, 2026, BadDate},
        {0, 1, 2026, BadDate},  {1, 0, 2026, BadDate},  {1, 13, 2026, BadDate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.day) + "/" + std::to_string(c.month) + "/" +
                     std::to_string(c.year));
        // The two functions must agree: a date is valid exactly when its day number is not
        // BadDate.
        EXPECT_EQ(ValidDate(c.day, c.month, c.year), c.julian != BadDate);
        EXPECT_EQ(DateToJulian(c.day, c.month, c.year), c.julian);
    }
}

// Every day number from 1 January 1900 to 31 December 2078 is the calendar's day, and
// comes back from its date.
TEST(DateTest, EveryDayNumberRoundTrips) {
    using namespace std::chrono;
    const sys_days first = year{1900} / January / 1;
    for (uint32_t j = 0; j <= 65378; ++j) {
        uint16_t d, m, y;
        JulianToDate(JulianDate(j), d, m, y);
        year_month_day expected{first + days{j}};
        // ASSERT stops at the first wrong day; an error in the leap rule would otherwise report
        // thousands of them.
        ASSERT_EQ(y, int(expected.year())) << j;
        ASSERT_EQ(m, unsigned(expected.month())) << j;
        ASSERT_EQ(d, unsigned(expected.day())) << j;
        ASSERT_EQ(DateToJulian(d, m, y), j);
    }
    // The values start at 1 so that clearing them shows. None can be negative, so a sum of 0 means
    // that all three are 0.
    uint16_t d = 1, m = 1, y = 1;
    JulianToDate(BadDate, d, m, y);
    EXPECT_EQ(d + m + y, 0);
}

TEST(DateTest, YearPivotMovesTwoDigitYears) {
    // With the pivot at 1950 a two-digit year falls in 1950 to 2049: 30 would be 1930, before the
    // pivot, and becomes 2030, while 60 stays 1960.
    YearPivot = 1950;
    EXPECT_EQ(DateToJulian(1, 1, 30), DateToJulian(1, 1, 2030));
    EXPECT_EQ(DateToJulian(1, 1, 60), DateToJulian(1, 1, 1960));
    EXPECT_EQ(DaysInMonth(2, 0), 29);  // 2000
    UtilityInit();
    EXPECT_EQ(YearPivot, 1900);
    EXPECT_EQ(DaysInMonth(2, 0), 28);  // 1900
}

TEST(DateTest, DifferenceOfTwoMoments) {
    // The result is a distance in whole days and the seconds left over. From day 100 at 3600 to
    // day 102 at 1800 is two days less 1800 seconds, so 1 day and 86400 - 1800 = 84600 seconds.
    const struct {
        DateTimeStamp a, b;
        uint16_t days;
        int32_t secs;
    } cases[] = {
        {{100, 3600}, {100, 3600}, 0, 0},     {{100, 0}, {100, 86399}, 0, 86399},
        {{100, 50}, {101, 50}, 1, 0},         {{100, 3600}, {102, 1800}, 1, 84600},
        {{102, 1800}, {100, 3600}, 1, 84600},  // either order
        {{100, 86399}, {101, 0}, 0, 1},
    };
    for (const auto& c : cases) {
        uint16_t days = 0xFFFF;
        int32_t secs = -1;
        DateTimeDiff(c.a, c.b, days, secs);
        EXPECT_EQ(days, c.days) << c.a.date << " " << c.a.seconds;
        EXPECT_EQ(secs, c.secs) << c.a.date << " " << c.a.seconds;
    }
}

TEST(DateTest, MovingAMoment) {
    // Seconds may be negative and may exceed a day, and the result is brought back into 0 to
    // 86399. In the last row day 100 becomes 101, two days go to give 99, and 3600 - 7200 = -3600
    // borrows a day: day 98, second 82800.
    const struct {
        DateTimeStamp a;
        uint16_t days;
        int32_t secs;
        DateTimeStamp b;
    } cases[] = {
        {{100, 3600}, 0, 0, {100, 3600}},
        {{100, 3600}, 2, 0, {102, 3600}},
        {{100, 3600}, 0, 3 * 86400 + 100, {103, 3700}},
        {{100, 86000}, 0, 1000, {101, 600}},
        {{100, 3600}, 0, -3600, {100, 0}},
        {{100, 3600}, 0, -3601, {99, 86399}},
        {{100, 3600}, 1, -(2 * 86400 + 7200), {98, 82800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        DateTimeStamp b{};
        IncDateTime(c.a, b, c.days, c.secs);
        EXPECT_EQ(b.date, c.b.date);
        EXPECT_EQ(b.seconds, c.b.seconds);
        DateTimeStamp same = c.a;  // the result may replace its source
        IncDateTime(same, same, c.days, c.secs);
        EXPECT_EQ(same.date, c.b.date);
        EXPECT_EQ(same.seconds, c.b.seconds);
    }
}

TEST(DateTest, SecondsAndHoursMinutesSeconds) {
    // Negative input gives zeros, and hours are not wrapped at a day: 90000 seconds is 25 hours.
    const struct {
        int32_t secs;
        uint8_t h, m, s;
    } split[] = {
        {-1, 0, 0, 0}, {0, 0, 0, 0}, {3661, 1, 1, 1}, {86399, 23, 59, 59}, {90000, 25, 0, 0}};
    for (const auto& c : split) {
        uint8_t h = 99, m = 99, s = 99;
        SecsToHMS(c.secs, h, m, s);
        EXPECT_EQ(h, c.h) << c.secs;
        EXPECT_EQ(m, c.m) << c.secs;
        EXPECT_EQ(s, c.s) << c.secs;
    }

    // Joining does wrap at a day, so it does not undo the split above: 25:00:05 is 90005 seconds,
    // less 86400 is 3605, and 23:59:60 comes to 0. Minutes over 59 are simply counted, 255 * 60 =
    // 15300.
    const struct {
        uint8_t h, m, s;
        int32_t secs;
    } join[] = {{1, 1, 1, 3661},  {23, 59, 59, 86399}, {24, 0, 0, 0},
                {25, 0, 5, 3605}, {23, 59, 60, 0},     {0, 255, 0, 15300}};
    for (const auto& c : join) EXPECT_EQ(HMSToSecs(c.h, c.m, c.s), c.secs) << int(c.h);
}

TEST(UtilityTest, TextAndPaths) {
    EXPECT_EQ(UpcaseString("Hello, World 123"), "HELLO, WORLD 123");
    EXPECT_EQ(UpcaseString("\x84\xe1z"), "\x84\xe1Z");  // code page 437 letters stay

    const struct {
        uint16_t v;
        const char* hex;
    } hex[] = {{0x00FF, "00FF"}, {0, "0000"}, {0xABCD, "ABCD"}, {0x1234, "1234"}, {0xFFFF, "FFFF"}};
    for (const auto& c : hex) EXPECT_EQ(HexWord(c.v), c.hex);

    // A bare drive gets no backslash, as "C:\" would mean the root instead of the current
    // directory. A root keeps its backslash in the directory part, while other directories lose
    // the one that separates them from the name.
    const struct {
        const char *path, *with_backslash, *dir, *file;
    } paths[] = {
        {"", "", "", ""},
        {"FILE.TXT", "FILE.TXT\\", "", "FILE.TXT"},
        {"\\FILE", "\\FILE\\", "\\", "FILE"},
        {"C:", "C:", "C:", ""},
        {"C:\\", "C:\\", "C:\\", ""},
        {"C:FILE", "C:FILE\\", "C:", "FILE"},
        {"C:\\FILE", "C:\\FILE\\", "C:\\", "FILE"},
        {"C:\\DIR\\FILE.TXT", "C:\\DIR\\FILE.TXT\\", "C:\\DIR", "FILE.TXT"},
        {"DIR\\SUB\\", "DIR\\SUB\\", "DIR\\SUB", ""},
        {"C:\\DIR/FILE", "C:\\DIR/FILE\\", "C:\\", "DIR/FILE"},  // only "\" separates
    };
    for (const auto& c : paths) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(AddBackslash(c.path), c.with_backslash);
        EXPECT_EQ(JustPathName(c.path), c.dir);
        EXPECT_EQ(JustFileName(c.path), c.file);
    }
    // A name is cut after 64 characters, so 70 letters lose the last 6.
    EXPECT_EQ(JustFileName("C:\\" + std::string(70, 'A')), std::string(64, 'A'));
}

TEST(UtilityTest, AllocationAndRelease) {
    void* p = nullptr;
    ASSERT_TRUE(TryGetMem(p, 100));
    ASSERT_NE(p, nullptr);
    // Writing the last byte lets the sanitizer notice a block shorter than was asked for.
    static_cast<char*>(p)[99] = 1;
    FreeMemNil(p, 100);
    EXPECT_EQ(p, nullptr);
    FreeMemNil(p, 100);  // nothing to free
    EXPECT_EQ(p, nullptr);

    // A block of no bytes is still a block: success, and freed as any other.
    ASSERT_TRUE(TryGetMem(p, 0));
    EXPECT_NE(p, nullptr);
    FreeMemNil(p, 0);
    EXPECT_EQ(p, nullptr);

    uint32_t* words = nullptr;
    // The size is in bytes whatever the pointer's type, so four words are asked for, and given
    // back, as 16.
    ASSERT_TRUE(TryGetMem(words, 4 * sizeof(uint32_t)));
    words[3] = 7;
    FreeMemNil(words, 4 * sizeof(uint32_t));
    EXPECT_EQ(words, nullptr);
}

TEST(UtilityTest, AllocationFailureIsFalseAndNil) {
    if (kAddressSanitizer)
        GTEST_SKIP() << "the sanitizer's allocator stops the program on an impossible size";
    // Half the address space cannot be allocated. Being volatile, the size is not known to the
    // compiler, which could otherwise warn of it or drop the allocation.
    volatile size_t impossible = std::numeric_limits<size_t>::max() / 2;
    // Any non-null address will do here: it shows that a failed call clears the pointer.
    void* p = &p;
    EXPECT_FALSE(TryGetMem(p, impossible));
    EXPECT_EQ(p, nullptr);
}

TEST(UtilityTest, RangesAndModes) {
    // Both ends belong to the range, and a range with its bounds reversed holds nothing, not even
    // 5 between 10 and 1.
    const struct {
        uint16_t v, lo, hi;
        bool in;
    } ranges[] = {{5, 1, 10, true},  {1, 1, 10, true},   {10, 1, 10, true},
                  {0, 1, 10, false}, {11, 1, 10, false}, {0xFFFF, 0, 0xFFFF, true},
                  {5, 10, 1, false}};
    for (const auto& c : ranges) EXPECT_EQ(InRange(c.v, c.lo, c.hi), c.in) << c.v;
    EXPECT_EQ(ReadShareMode(), 64);
}

}  // namespace
