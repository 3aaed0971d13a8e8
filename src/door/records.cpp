/*
 * Turns the fields of the board's fixed-size binary records into text and back, driven by layout
 * tables instead of code for each field. A caller picks a layout by kind or name, finds a FieldRef
 * in it by field name, and hands that with the record's bytes to FieldText or SetFieldText. Those
 * work through ReadString, WriteString, ReadLe and WriteLe, which rely on the table's offsets and
 * widths lying inside the record. String values pass through EscapeText on the way out and
 * UnescapeText on the way in.
 */
#include "door/records.h"

#include <algorithm>
#include <cctype>
#include <limits>

// Entries count from 0 here, unlike the colour strings; a number past the end reads as an empty
// string.
PStr BoardConfig::ComputerTypeName(size_t n) const {
    if (n >= kComputerTypeNames) return {};
    return GetString<F::kComputerTypeName>(n);
}

void BoardConfig::SetComputerTypeName(size_t n, std::string_view v) {
    if (n < kComputerTypeNames) SetString<F::kComputerTypeName>(v, n);
}

// Numbered from 1: string 1 is entry 0 of the record, and 0 is turned away before n - 1 could wrap
// round.
PStr BoardConfig::ColourString(size_t n) const {
    if (n < 1 || n > kColourStrings) return {};
    return GetString<F::kColourString>(n - 1);
}

// A number out of range is ignored, so no neighbouring field is overwritten.
void BoardConfig::SetColourString(size_t n, std::string_view v) {
    if (n >= 1 && n <= kColourStrings) SetString<F::kColourString>(v, n - 1);
}

namespace records {

// The byte at offset holds the length and the characters follow it. A stored length above
// max_length, as a damaged record may have, is cut so that the next field is not read as text.
PStr ReadString(std::span<const uint8_t> record, size_t offset, size_t max_length) {
    size_t len = std::min<size_t>(record[offset], max_length);
    return PStr(std::string_view(reinterpret_cast<const char*>(record.data() + offset + 1), len));
}

// Text beyond max_length is dropped. The bytes after a shorter text keep their old contents, which
// ReadString passes over because it goes by the length byte.
void WriteString(std::span<uint8_t> record, size_t offset, size_t max_length, std::string_view v) {
    size_t len = std::min(v.size(), max_length);
    record[offset] = uint8_t(len);
    std::copy_n(v.begin(), len, record.begin() + offset + 1);
}

uint32_t ReadLe(std::span<const uint8_t> record, size_t offset, size_t width) {
    uint32_t v = 0;
    // Starts at the highest byte: for 34 12 in hex, v is first 12h, then 12h * 256 + 34h = 1234h.
    for (size_t i = width; i-- > 0;) v = (v << 8) | record[offset + i];
    return v;
}

// Lowest byte first, and bits above the width are lost: -2 arrives as FFFFFFFEh and is stored in
// two bytes as FE FF.
void WriteLe(std::span<uint8_t> record, size_t offset, size_t width, uint32_t v) {
    for (size_t i = 0; i < width; ++i, v >>= 8) record[offset + i] = uint8_t(v);
}

namespace {

constexpr std::array kLayouts{
    RecordLayout{RecordKind::Drop, "drop", SessionInfo::kSize, SessionFields::kAll},
    RecordLayout{RecordKind::Config, "config", BoardConfig::kSize, ConfigFields::kAll},
    RecordLayout{RecordKind::Confer, "confer", ConferenceRecord::kSize, ConferenceFields::kAll},
    RecordLayout{RecordKind::Stats, "stats", BoardStats::kSize, StatsFields::kAll},
};

bool EqualNoCase(std::string_view a, std::string_view b) {
    // The sizes must match first, because std::equal reads as many characters from b as a has. The
    // casts are needed because std::tolower is undefined for the negative values a plain char can
    // hold.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
           });
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Range {
    int64_t min, max;
};

Range RangeOf(FieldType t) {
    switch (t) {
        case FieldType::U8:
            return {0, 0xFF};
        case FieldType::U16:
            return {0, 0xFFFF};
        case FieldType::S16:
            return {-0x8000, 0x7FFF};
        case FieldType::S32:
            return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
        // Strings and booleans end up here; SetFieldText uses a range only for the number types.
        default:
            return {0, 1};
    }
}

const char* TypeName(FieldType t) {
    switch (t) {
        case FieldType::U8:
            return "an unsigned 8-bit number";
        case FieldType::U16:
            return "an unsigned 16-bit number";
        case FieldType::S16:
            return "a signed 16-bit number";
        case FieldType::S32:
            return "a signed 32-bit number";
        case FieldType::Bool:
            return "a boolean";
        case FieldType::String:
            return "a string";
    }
    return "";
}

// Decimal or 0x hexadecimal with an optional sign; nothing else may follow.
std::optional<int64_t> ParseNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The size test leaves a bare 0x in base 10, where the x is then refused as a digit.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Catches an empty text as well as a lone sign or a sign with nothing behind it.
    if (text.empty()) return std::nullopt;
    // Far beyond every field's range, and small enough that the sum cannot overflow.
    constexpr int64_t kCap = int64_t(1) << 40;
    int64_t v = 0;
    for (char c : text) {
        int d = HexDigit(c);
        // HexDigit accepts a to f whatever the base, so it is the test against base that refuses
        // 12a as a decimal number.
        if (d < 0 || d >= base) return std::nullopt;
        v = std::min(v * base + d, kCap);
    }
    return negative ? -v : v;
}

std::optional<bool> ParseBool(std::string_view text) {
    for (std::string_view t : {"1", "true", "yes"})
        if (EqualNoCase(text, t)) return true;
    for (std::string_view f : {"0", "false", "no"})
        if (EqualNoCase(text, f)) return false;
    return std::nullopt;
}

}  // namespace

const RecordLayout& LayoutOf(RecordKind kind) {
    for (const RecordLayout& l : kLayouts)
        if (l.kind == kind) return l;
    // Reached only for a kind without an entry in the table; a reference has to name some layout,
    // so the first one serves.
    return kLayouts[0];
}

std::optional<RecordKind> KindFromName(std::string_view name) {
    for (const RecordLayout& l : kLayouts)
        if (EqualNoCase(name, l.kind_name)) return l.kind;
    return std::nullopt;
}

std::string FieldRef::Name() const {
    std::string name(spec->name);
    // The number is part of the name: with a first_index of 1, entry 2 gets a name ending in 3.
    if (spec->Indexed()) name += std::to_string(spec->first_index + entry);
    return name;
}

// Lists an indexed field once for each of its entries. Each FieldRef points at the layout's own
// FieldSpec, so the field table must outlive the list.
std::vector<FieldRef> AllFields(const RecordLayout& layout) {
    std::vector<FieldRef> out;
    for (const FieldSpec& f : layout.fields)
        for (size_t e = 0; e < f.count; ++e) out.push_back(FieldRef{&f, e});
    return out;
}

std::optional<FieldRef> FindField(const RecordLayout& layout, std::string_view name) {
    // An indexed field matches only with its number attached, since that is how Name spells it.
    for (const FieldRef& f : AllFields(layout))
        if (EqualNoCase(f.Name(), name)) return f;
    return std::nullopt;
}

std::string FieldText(std::span<const uint8_t> record, const FieldRef& field) {
    const FieldSpec& f = *field.spec;
    size_t at = field.Offset();
    switch (f.type) {
        case FieldType::String:
            return EscapeText(ReadString(record, at, f.max_length).view());
        case FieldType::Bool:
            // Any byte but 0 reads as true, while SetFieldText stores exactly 1.
            return record[at] != 0 ? "true" : "false";
        case FieldType::U8:
        case FieldType::U16:
            return std::to_string(ReadLe(record, at, f.Width()));
        case FieldType::S16:
            // The cast brings the sign back: FFFEh would otherwise be shown as 65534 instead of
            // -2.
            return std::to_string(int16_t(ReadLe(record, at, 2)));
        case FieldType::S32:
            return std::to_string(int32_t(ReadLe(record, at, 4)));
    }
    return {};
}

// The record is touched only after the whole value has passed its checks, so a refused value
// leaves the bytes as they were and puts the reason in error.
bool SetFieldText(std::span<uint8_t> record, const FieldRef& field, std::string_view text,
                  std::string& error) {
    const FieldSpec& f = *field.spec;
    size_t at = field.Offset();
    const std::string name = field.Name();
    switch (f.type) {
        case FieldType::String: {
            std::string raw, why;
            if (!UnescapeText(text, raw, why)) {
                error = name + ": " + why;
                return false;
            }
            // The limit applies to the unescaped bytes: \e[0m is five characters as typed but
            // takes four in the record.
            if (raw.size() > f.max_length) {
                error = name + " holds at most " + std::to_string(f.max_length) +
                        " characters, the value has " + std::to_string(raw.size());
                return false;
            }
            WriteString(record, at, f.max_length, raw);
            return true;
        }
        case FieldType::Bool: {
            std::optional<bool> b = ParseBool(text);
            if (!b) {
                error = name + " is a boolean (0, 1, true, false, yes or no), not \"" +
                        EscapeText(text) + "\"";
                return false;
            }
            record[at] = *b ? 1 : 0;
            return true;
        }
        case FieldType::U8:
        case FieldType::U16:
        case FieldType::S16:
        case FieldType::S32: {
            std::optional<int64_t> v = ParseNumber(text);
            Range r = RangeOf(f.type);
            if (!v) {
                error = name + " is " + TypeName(f.type) + ", not \"" + EscapeText(text) + "\"";
                return false;
            }
            if (*v < r.min || *v > r.max) {
                error = name + " must lie in " + std::to_string(r.min) + ".." +
                        std::to_string(r.max) + ", not " + std::string(text);
                return false;
            }
            WriteLe(record, at, f.Width(), uint32_t(*v));
            return true;
        }
    }
    return false;
}

// The result is printable ASCII only, and UnescapeText turns it back into the same bytes.
std::string EscapeText(std::string_view raw) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : raw) {
        uint8_t c = uint8_t(ch);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += ch;
        } else if (c == 0x1B) {
            out += "\\e";
        } else if (c < 0x20 || c >= 0x7F) {
            // Always two digits, so that a following character is not taken for part of the code:
            // the bytes 07h and 41h become \x07A, which reads back as those two bytes.
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// After a failure raw holds what was decoded up to the bad escape, so it is of use only when the
// result is true.
bool UnescapeText(std::string_view text, std::string& raw, std::string& error) {
    raw.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            raw += text[i];
            continue;
        }
        if (i + 1 == text.size()) {
            error = "a backslash at the end of the value (write \\\\ for a backslash)";
            return false;
        }
        char e = text[++i];
        if (e == '\\' || e == '"') {
            raw += e;
        } else if (e == 'e' || e == 'E') {
            raw += '\x1B';
        } else if (e == 'x' || e == 'X') {
            // A missing digit counts as -1, just like a wrong one, so a value ending in \x4 is
            // refused without reading past its end.
            int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                error = "\\x needs two hexadecimal digits";
                return false;
            }
            raw += char(hi * 16 + lo);
            // Moves to the second digit; the loop's own step then goes past it.
            i += 2;
        } else {
            error = std::string("unknown escape \\") + e + " (known: \\e, \\xNN, \\\\, \\\")";
            return false;
        }
    }
    return true;
}

}  // namespace records
