/*
 * Turns calendar dates into 16-bit day numbers and back, does arithmetic on day-and-seconds
 * stamps, takes DOS paths apart, and wraps raw heap calls. A date is checked by ValidDate, which
 * leans on DaysInMonth and IsLeapYear, before DateToJulian computes its number; JulianToDate
 * inverts that formula. Two globals are shared: the CRC-32 table pointer and the pivot through
 * which two-digit years are read. UtilityInit puts both back to their static starting values.
 */
#include "comm/utility.h"

#include <new>
#include <string_view>

const uint32_t* Crc32TablePtr = Crc32Table.data();
uint16_t YearPivot = 1900;

namespace {

constexpr int32_t kSecsPerDay = 86400;

// Years of 100 and up pass unchanged, so expanding twice does no harm. With a pivot of 1950, 49
// becomes 1949 and then 2049, while 50 stays 1950.
uint16_t ExpandYear(uint16_t year) {
    if (year < 100) {
        year = uint16_t(year + 1900);
        if (year < YearPivot) year = uint16_t(year + 100);
    }
    return year;
}

// The place of the last drive or directory separator, or npos.
size_t LastSeparator(std::string_view s) {
    return s.find_last_of(":\\");
}

}  // namespace

void UtilityInit() {
    Crc32TablePtr = Crc32Table.data();
    YearPivot = 1900;
}

bool IsLeapYear(uint16_t year) {
    if (year % 4 != 0) return false;
    // Years divisible by 4000 lie outside 1900..2078, so this case never affects a day number.
    if (year % 4000 == 0) return false;
    if (year % 100 != 0) return true;
    return year % 400 == 0;
}

uint16_t DaysInMonth(uint16_t month, uint16_t year) {
    year = ExpandYear(year);
    switch (month) {
        case 1:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
        case 12:
            return 31;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2:
            return IsLeapYear(year) ? 29 : 28;
        default:
            return 0;
    }
}

bool ValidDate(uint16_t day, uint16_t month, uint16_t year) {
    year = ExpandYear(year);
    // DaysInMonth gives 0 for a bad month, so no day passes there.
    return day >= 1 && day <= DaysInMonth(month, year) && month >= 1 && month <= 12 &&
           year >= 1900 && year <= 2078;
}

// Counted from 1 March 1900, with every fourth year a leap year (true from then to 2078:
// 2000 is one); January and February 1900 come before that count.
JulianDate DateToJulian(uint16_t day, uint16_t month, uint16_t year) {
    if (!ValidDate(day, month, year)) return BadDate;
    year = ExpandYear(year);
    if (year == 1900 && month <= 2) return JulianDate(month == 1 ? day - 1 : day + 30);
    // Months run from March = 0, which puts the leap day at the end of the counted year; January
    // and February belong to the year before. 1 March 2000 gives 36525 + 0 + 1 + 58 = 36584.
    int32_t m = month > 2 ? month - 3 : month + 9;
    int32_t y = month > 2 ? year : year - 1;
    return JulianDate((y - 1900) * 1461 / 4 + (153 * m + 2) / 5 + day + 58);
}

void JulianToDate(JulianDate julian, uint16_t& day, uint16_t& month, uint16_t& year) {
    if (julian == BadDate) {
        day = month = year = 0;
        return;
    }
    if (julian <= 58) {
        year = 1900;
        if (julian <= 30) {
            month = 1;
            day = uint16_t(julian + 1);
        } else {
            month = 2;
            day = uint16_t(julian - 30);
        }
        return;
    }
    // Works in quarter days, 1461 to a year, which needs 32 bits. Day 59 gives t = 3, year 0,
    // month 0, day 1: 1 March 1900.
    int32_t t = (int32_t(julian) - 58) * 4 - 1;
    int32_t y = t / 1461;
    t = ((t % 1461) / 4) * 5 + 2;
    int32_t m = t / 153;
    day = uint16_t((t % 153 + 5) / 5);
    if (m < 10) {
        m += 3;
    } else {
        // Months 10 and 11 are January and February of the next calendar year.
        m -= 9;
        ++y;
    }
    month = uint16_t(m);
    year = uint16_t(y + 1900);
}

void DateTimeDiff(const DateTimeStamp& a, const DateTimeStamp& b, uint16_t& days, int32_t& secs) {
    bool a_later = a.date > b.date || (a.date == b.date && a.seconds > b.seconds);
    const DateTimeStamp& early = a_later ? b : a;
    const DateTimeStamp& late = a_later ? a : b;
    days = uint16_t(late.date - early.date);
    int64_t late_secs = late.seconds;
    if (late_secs < early.seconds) {
        // Borrowing a day cannot wrap: the later stamp has fewer seconds only if its date is
        // larger. From day 10 at 86000 to day 11 at 100 is 0 days and 500 seconds.
        --days;
        late_secs += kSecsPerDay;
    }
    secs = int32_t(late_secs - early.seconds);
}

void SecsToHMS(int32_t secs, uint8_t& hours, uint8_t& minutes, uint8_t& seconds) {
    if (secs == -1) {
        hours = minutes = seconds = 0;
        return;
    }
    hours = uint8_t(secs / 3600);
    int32_t rest = secs % 3600;
    minutes = uint8_t(rest / 60);
    seconds = uint8_t(rest % 60);
}

int32_t HMSToSecs(uint8_t hours, uint8_t minutes, uint8_t seconds) {
    // Minutes can carry past midnight, hence the second modulo: 23:70:00 gives 87000, then 600.
    return (int32_t(hours % 24) * 3600 + int32_t(minutes) * 60 + seconds) % kSecsPerDay;
}

void IncDateTime(const DateTimeStamp& a, DateTimeStamp& b, uint16_t days, int32_t secs) {
    DateTimeStamp r = a;  // a and b may be the same stamp
    r.date = JulianDate(r.date + days);
    // In 64 bits, neither negating the lowest int32_t nor the sum below can overflow.
    int64_t s = secs;
    if (s < 0) {
        s = -s;
        r.date = JulianDate(r.date - s / kSecsPerDay);
        s %= kSecsPerDay;
        int64_t time = r.seconds;
        if (time < s) {
            r.date = JulianDate(r.date - 1);
            time += kSecsPerDay;
        }
        r.seconds = int32_t(time - s);
    } else {
        int64_t time = r.seconds + s;
        r.date = JulianDate(r.date + time / kSecsPerDay);
        r.seconds = int32_t(time % kSecsPerDay);
    }
    b = r;
}

PStr UpcaseString(const PStr& s) {
    PStr r = s;
    for (size_t i = 0; i < r.size(); ++i)
        if (r[i] >= 'a' && r[i] <= 'z') r[i] = char(r[i] - 'a' + 'A');
    return r;
}

pc::PString<4> HexWord(uint16_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char s[4];
    for (int i = 0; i < 4; ++i) s[i] = kDigits[(value >> (12 - 4 * i)) & 0xF];
    return std::string_view(s, 4);
}

PStr AddBackslash(const PStr& s) {
    PStr r = s;
    // An empty path would become the root, and "C:" would change from the drive's current
    // directory to its root.
    if (!r.empty() && r.back() != ':' && r.back() != '\\') r += '\\';
    return r;
}

PStr JustPathName(const PStr& s) {
    std::string_view v = s.view();
    size_t i = LastSeparator(v);
    if (i == std::string_view::npos) return {};
    // A lone leading backslash is the root and stays; returning here also keeps v[i - 1] below in
    // bounds.
    if (i == 0) return v.substr(0, 1);
    // The root of a drive keeps its backslash; any other directory loses it.
    if (v[i] == '\\' && v[i - 1] != ':') return v.substr(0, i);
    return v.substr(0, i + 1);
}

pc::PString<64> JustFileName(const PStr& s) {
    std::string_view v = s.view();
    size_t i = LastSeparator(v);
    return i == std::string_view::npos ? v : v.substr(i + 1);
}

bool TryGetMem(void*& p, size_t size) {
    // This is raw storage: no constructor runs, and the old value of p is lost even on failure.
    p = ::operator new(size, std::nothrow);
    return p != nullptr;
}

void FreeMemNil(void*& p, size_t /*size*/) {
    if (p == nullptr) return;
    ::operator delete(p);
    p = nullptr;
}

uint8_t ReadShareMode() {
    return 64;
}
