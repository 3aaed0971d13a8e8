// The board's file records: the drop file (SessionInfo), the board configuration
// (BoardConfig), a conference of CONFER.CFG (ConferenceRecord) and BBS.DAT (BoardStats).
//
// Each record is its bytes, so that what the door writes back is exactly what it read plus its
// own changes; the board keeps data of its own in every byte the door does not name. Numbers
// are little-endian; a string is a length byte followed by its characters, and its room runs
// up to the next field.
//
// The field tables below are the one description of the layouts: the typed accessors read and
// write through their entries (and check the entry's type at compile time), and the generic
// text helpers at the end, which the boardfile tool uses, walk the same tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pc/pstring.h"

namespace records {

enum class FieldType : uint8_t { String, U8, U16, S16, S32, Bool };

// One field of a record. An indexed field is a row of `count` equal entries, `stride` bytes
// apart, numbered from `first_index` (the colour sequences count from 1, as the bar codes
// that use them do).
struct FieldSpec {
    std::string_view name;
    size_t offset;
    FieldType type;
    size_t max_length = 0;  // strings: characters after the length byte
    size_t count = 1;
    size_t stride = 0;
    size_t first_index = 0;

    constexpr bool Indexed() const { return count > 1; }
    // Bytes of one entry in the file.
    constexpr size_t Width() const {
        switch (type) {
            case FieldType::String:
                return 1 + max_length;
            case FieldType::U8:
            case FieldType::Bool:
                return 1;
            case FieldType::U16:
            case FieldType::S16:
                return 2;
            case FieldType::S32:
                return 4;
        }
        return 0;
    }
    constexpr size_t EntryOffset(size_t entry) const { return offset + entry * stride; }
    constexpr size_t End() const { return EntryOffset(count - 1) + Width(); }
};

// The tables must be in offset order with no field reaching into the next or past the
// record; the accessors rely on that for never touching a byte outside their field.
template <size_t N>
constexpr bool LayoutIsSound(const std::array<FieldSpec, N>& fields, size_t record_size) {
    for (size_t i = 0; i < N; ++i) {
        const FieldSpec& f = fields[i];
        if (f.count == 0 || (f.Indexed() && f.stride < f.Width())) return false;
        if (f.type == FieldType::String && (f.max_length < 1 || f.max_length > 255)) return false;
        if (f.End() > record_size) return false;
        if (i + 1 < N && f.End() > fields[i + 1].offset) return false;
    }
    return true;
}

// Drop file, 1704 bytes. Bytes not named here belong to the board.
struct SessionFields {
    using enum FieldType;
    static constexpr FieldSpec kUserName{"UserName", 0x000, String, 30};
    // 47 bytes of room; the status bar shows the first 30.
    static constexpr FieldSpec kLocation{"Location", 0x01F, String, 46};
    static constexpr FieldSpec kPhoneNumber{"PhoneNumber", 0x04E, String, 15};
    static constexpr FieldSpec kLastTime{"LastTime", 0x05E, String, 8};
    static constexpr FieldSpec kLastDate{"LastDate", 0x067, String, 8};
    static constexpr FieldSpec kFirstDate{"FirstDate", 0x070, String, 8};
    // A date text like the three before it; the 1009 bytes after it are the board's.
    static constexpr FieldSpec kBirthDate{"BirthDate", 0x079, String, 8};
    static constexpr FieldSpec kMessagesPosted{"MessagesPosted", 0x473, U16};
    static constexpr FieldSpec kMessagesReceived{"MessagesReceived", 0x475, U16};
    static constexpr FieldSpec kSecurityLevel{"SecurityLevel", 0x477, U16};
    static constexpr FieldSpec kLastConference{"LastConference", 0x479, U16};
    static constexpr FieldSpec kCallCount{"CallCount", 0x47B, U16};
    static constexpr FieldSpec kUploadCount{"UploadCount", 0x47D, U16};
    static constexpr FieldSpec kDownloadCount{"DownloadCount", 0x47F, U16};
    static constexpr FieldSpec kRatio{"Ratio", 0x481, U16};
    // 0 files+bytes, 1 files only, 2 bytes only, 3 disabled.
    static constexpr FieldSpec kRatioType{"RatioType", 0x483, U16};
    static constexpr FieldSpec kPageLength{"PageLength", 0x485, U16};
    // An index into BoardConfig's computer type names.
    static constexpr FieldSpec kComputerType{"ComputerType", 0x487, U16};
    static constexpr FieldSpec kTimePerDay{"TimePerDay", 0x489, U16};
    static constexpr FieldSpec kDownloadBytesPerDay{"DownloadBytesPerDay", 0x48D, S32};
    static constexpr FieldSpec kUploadBytes{"UploadBytes", 0x495, S32};
    static constexpr FieldSpec kDownloadBytes{"DownloadBytes", 0x499, S32};
    static constexpr FieldSpec kKillFlag{"KillFlag", 0x4A0, Bool};
    static constexpr FieldSpec kVipFlag{"VipFlag", 0x4A9, Bool};
    static constexpr FieldSpec kComment{"Comment", 0x4B5, String, 45};
    static constexpr FieldSpec kUploadWeek{"UploadWeek", 0x4E3, S32};
    static constexpr FieldSpec kDownloadWeek{"DownloadWeek", 0x4E7, S32};
    static constexpr FieldSpec kTopUploadCps{"TopUploadCps", 0x4EC, U16};
    static constexpr FieldSpec kTopDownloadCps{"TopDownloadCps", 0x4EE, U16};
    static constexpr FieldSpec kByteCredit{"ByteCredit", 0x4F0, S32};
    static constexpr FieldSpec kFileCredit{"FileCredit", 0x4F4, S16};
    static constexpr FieldSpec kUploadMonth{"UploadMonth", 0x4F8, S32};
    static constexpr FieldSpec kDownloadMonth{"DownloadMonth", 0x4FC, S32};
    static constexpr FieldSpec kChatRequested{"ChatRequested", 0x505, Bool};
    static constexpr FieldSpec kComPort{"ComPort", 0x51A, U8};
    static constexpr FieldSpec kBaudRate{"BaudRate", 0x51B, S32};
    static constexpr FieldSpec kLockRate{"LockRate", 0x51F, S32};
    static constexpr FieldSpec kConference{"Conference", 0x523, U8};
    static constexpr FieldSpec kNodeField{"NodeField", 0x524, U8};
    // Minutes left when the door starts; the door stores the minutes left at its end.
    static constexpr FieldSpec kTimeLeft{"TimeLeft", 0x525, S16};
    static constexpr FieldSpec kAnsiFlag{"AnsiFlag", 0x527, Bool};
    static constexpr FieldSpec kLocalFlag{"LocalFlag", 0x567, Bool};
    // 3 is the FOSSIL driver, anything else the UART driver.
    static constexpr FieldSpec kPortType{"PortType", 0x568, U8};

    static constexpr std::array kAll{
        kUserName,       kLocation,      kPhoneNumber,    kLastTime,         kLastDate,
        kFirstDate,      kBirthDate,     kMessagesPosted, kMessagesReceived, kSecurityLevel,
        kLastConference, kCallCount,     kUploadCount,    kDownloadCount,    kRatio,
        kRatioType,      kPageLength,    kComputerType,   kTimePerDay,       kDownloadBytesPerDay,
        kUploadBytes,    kDownloadBytes, kKillFlag,       kVipFlag,          kComment,
        kUploadWeek,     kDownloadWeek,  kTopUploadCps,   kTopDownloadCps,   kByteCredit,
        kFileCredit,     kUploadMonth,   kDownloadMonth,  kChatRequested,    kComPort,
        kBaudRate,       kLockRate,      kConference,     kNodeField,        kTimeLeft,
        kAnsiFlag,       kLocalFlag,     kPortType,
    };
};

// Board configuration, 15211 bytes. The board leaves the longest names open; their room runs
// up to the next field the door uses, at most 255 characters.
struct ConfigFields {
    using enum FieldType;
    static constexpr FieldSpec kBoardName{"BoardName", 0x1F5, String, 30};
    static constexpr FieldSpec kSysopName{"SysopName", 0x214, String, 255};
    // As many 16-byte entries as fit before the display-file directory at 0x706: 35, the
    // last at 0x6F0; the 6 bytes after it are the board's.
    static constexpr FieldSpec kComputerTypeName{"ComputerTypeName", 0x4D0, String, 15, 35, 16};
    static constexpr FieldSpec kTextFileDir{"TextFileDir", 0x706, String, 0x780 - 0x706 - 1};
    // Used by the bar codes 51..54 and the colour codes 91..94, hence numbered from 1.
    static constexpr FieldSpec kColourString{"ColourString", 0x780, String, 10, 4, 11, 1};
    static constexpr FieldSpec kChatLocalColour{"ChatLocalColour", 0xE4E, String, 10};
    static constexpr FieldSpec kChatRemoteColour{"ChatRemoteColour", 0xE59, String, 10};
    // 0 means the driver's standard IRQ and address.
    static constexpr FieldSpec kPortIrq{"PortIrq", 0x13BD, U8};
    static constexpr FieldSpec kPortBase{"PortBase", 0x13BE, U16};
    static constexpr FieldSpec kBoardLocation{"BoardLocation", 0x1497, String, 255};

    static constexpr std::array kAll{
        kBoardName,       kSysopName,        kComputerTypeName, kTextFileDir, kColourString,
        kChatLocalColour, kChatRemoteColour, kPortIrq,          kPortBase,    kBoardLocation,
    };
};

// One record of CONFER.CFG, 718 bytes.
struct ConferenceFields {
    using enum FieldType;
    static constexpr FieldSpec kName{"Name", 0x000, String, 16};
    static constexpr FieldSpec kDirectory{"Directory", 0x011, String, 255};
    static constexpr FieldSpec kHasMessageBase{"HasMessageBase", 0x2B3, Bool};

    static constexpr std::array kAll{kName, kDirectory, kHasMessageBase};
};

// BBS.DAT, 139 bytes.
struct StatsFields {
    using enum FieldType;
    static constexpr FieldSpec kTotalCalls{"TotalCalls", 0x000, S32};
    static constexpr FieldSpec kCallsToday{"CallsToday", 0x011, U16};

    static constexpr std::array kAll{kTotalCalls, kCallsToday};
};

// Raw field access on a record's bytes. Strings read at most max_length characters whatever
// the length byte says, so a corrupt byte never reads into the next field; writes cut the
// value to max_length and leave the bytes after the new length as they were.
PStr ReadString(std::span<const uint8_t> record, size_t offset, size_t max_length);
void WriteString(std::span<uint8_t> record, size_t offset, size_t max_length, std::string_view v);
uint32_t ReadLe(std::span<const uint8_t> record, size_t offset, size_t width);
void WriteLe(std::span<uint8_t> record, size_t offset, size_t width, uint32_t v);

template <FieldType T>
struct FieldValue;
template <>
struct FieldValue<FieldType::U8> {
    using type = uint8_t;
};
template <>
struct FieldValue<FieldType::U16> {
    using type = uint16_t;
};
template <>
struct FieldValue<FieldType::S16> {
    using type = int16_t;
};
template <>
struct FieldValue<FieldType::S32> {
    using type = int32_t;
};

template <size_t N>
class RecordBytes {
  public:
    static constexpr size_t kSize = N;

    std::span<uint8_t, N> bytes() { return bytes_; }
    std::span<const uint8_t, N> bytes() const { return bytes_; }

    friend bool operator==(const RecordBytes&, const RecordBytes&) = default;

  protected:
    template <const FieldSpec& F>
    PStr GetString(size_t entry = 0) const {
        static_assert(F.type == FieldType::String);
        return ReadString(bytes_, F.EntryOffset(entry), F.max_length);
    }
    template <const FieldSpec& F>
    void SetString(std::string_view v, size_t entry = 0) {
        static_assert(F.type == FieldType::String);
        WriteString(bytes_, F.EntryOffset(entry), F.max_length, v);
    }
    // T must be the field's own type, so an accessor cannot silently widen or narrow it.
    template <typename T, const FieldSpec& F>
    T GetNumber() const {
        static_assert(std::is_same_v<T, typename FieldValue<F.type>::type>);
        return T(ReadLe(bytes_, F.offset, sizeof(T)));
    }
    template <typename T, const FieldSpec& F>
    void SetNumber(T v) {
        static_assert(std::is_same_v<T, typename FieldValue<F.type>::type>);
        WriteLe(bytes_, F.offset, sizeof(T), uint32_t(v));
    }
    // Any non-zero byte is true, as the board's own language reads a boolean.
    template <const FieldSpec& F>
    bool GetBool() const {
        static_assert(F.type == FieldType::Bool);
        return bytes_[F.offset] != 0;
    }
    template <const FieldSpec& F>
    void SetBool(bool v) {
        static_assert(F.type == FieldType::Bool);
        bytes_[F.offset] = v ? 1 : 0;
    }

  private:
    std::array<uint8_t, N> bytes_{};
};

}  // namespace records

class SessionInfo : public records::RecordBytes<1704> {
    using F = records::SessionFields;
    static_assert(records::LayoutIsSound(F::kAll, 1704));

  public:
    PStr UserName() const { return GetString<F::kUserName>(); }
    void SetUserName(std::string_view v) { SetString<F::kUserName>(v); }
    PStr Location() const { return GetString<F::kLocation>(); }
    void SetLocation(std::string_view v) { SetString<F::kLocation>(v); }
    PStr PhoneNumber() const { return GetString<F::kPhoneNumber>(); }
    void SetPhoneNumber(std::string_view v) { SetString<F::kPhoneNumber>(v); }
    PStr LastTime() const { return GetString<F::kLastTime>(); }
    void SetLastTime(std::string_view v) { SetString<F::kLastTime>(v); }
    PStr LastDate() const { return GetString<F::kLastDate>(); }
    void SetLastDate(std::string_view v) { SetString<F::kLastDate>(v); }
    PStr FirstDate() const { return GetString<F::kFirstDate>(); }
    void SetFirstDate(std::string_view v) { SetString<F::kFirstDate>(v); }
    PStr BirthDate() const { return GetString<F::kBirthDate>(); }
    void SetBirthDate(std::string_view v) { SetString<F::kBirthDate>(v); }
    uint16_t MessagesPosted() const { return GetNumber<uint16_t, F::kMessagesPosted>(); }
    void SetMessagesPosted(uint16_t v) { SetNumber<uint16_t, F::kMessagesPosted>(v); }
    uint16_t MessagesReceived() const { return GetNumber<uint16_t, F::kMessagesReceived>(); }
    void SetMessagesReceived(uint16_t v) { SetNumber<uint16_t, F::kMessagesReceived>(v); }
    uint16_t SecurityLevel() const { return GetNumber<uint16_t, F::kSecurityLevel>(); }
    void SetSecurityLevel(uint16_t v) { SetNumber<uint16_t, F::kSecurityLevel>(v); }
    uint16_t LastConference() const { return GetNumber<uint16_t, F::kLastConference>(); }
    void SetLastConference(uint16_t v) { SetNumber<uint16_t, F::kLastConference>(v); }
    uint16_t CallCount() const { return GetNumber<uint16_t, F::kCallCount>(); }
    void SetCallCount(uint16_t v) { SetNumber<uint16_t, F::kCallCount>(v); }
    uint16_t UploadCount() const { return GetNumber<uint16_t, F::kUploadCount>(); }
    void SetUploadCount(uint16_t v) { SetNumber<uint16_t, F::kUploadCount>(v); }
    uint16_t DownloadCount() const { return GetNumber<uint16_t, F::kDownloadCount>(); }
    void SetDownloadCount(uint16_t v) { SetNumber<uint16_t, F::kDownloadCount>(v); }
    uint16_t Ratio() const { return GetNumber<uint16_t, F::kRatio>(); }
    void SetRatio(uint16_t v) { SetNumber<uint16_t, F::kRatio>(v); }
    uint16_t RatioType() const { return GetNumber<uint16_t, F::kRatioType>(); }
    void SetRatioType(uint16_t v) { SetNumber<uint16_t, F::kRatioType>(v); }
    uint16_t PageLength() const { return GetNumber<uint16_t, F::kPageLength>(); }
    void SetPageLength(uint16_t v) { SetNumber<uint16_t, F::kPageLength>(v); }
    uint16_t ComputerType() const { return GetNumber<uint16_t, F::kComputerType>(); }
    void SetComputerType(uint16_t v) { SetNumber<uint16_t, F::kComputerType>(v); }
    uint16_t TimePerDay() const { return GetNumber<uint16_t, F::kTimePerDay>(); }
    void SetTimePerDay(uint16_t v) { SetNumber<uint16_t, F::kTimePerDay>(v); }
    int32_t DownloadBytesPerDay() const { return GetNumber<int32_t, F::kDownloadBytesPerDay>(); }
    void SetDownloadBytesPerDay(int32_t v) { SetNumber<int32_t, F::kDownloadBytesPerDay>(v); }
    int32_t UploadBytes() const { return GetNumber<int32_t, F::kUploadBytes>(); }
    void SetUploadBytes(int32_t v) { SetNumber<int32_t, F::kUploadBytes>(v); }
    int32_t DownloadBytes() const { return GetNumber<int32_t, F::kDownloadBytes>(); }
    void SetDownloadBytes(int32_t v) { SetNumber<int32_t, F::kDownloadBytes>(v); }
    bool KillFlag() const { return GetBool<F::kKillFlag>(); }
    void SetKillFlag(bool v) { SetBool<F::kKillFlag>(v); }
    bool VipFlag() const { return GetBool<F::kVipFlag>(); }
    void SetVipFlag(bool v) { SetBool<F::kVipFlag>(v); }
    PStr Comment() const { return GetString<F::kComment>(); }
    void SetComment(std::string_view v) { SetString<F::kComment>(v); }
    int32_t UploadWeek() const { return GetNumber<int32_t, F::kUploadWeek>(); }
    void SetUploadWeek(int32_t v) { SetNumber<int32_t, F::kUploadWeek>(v); }
    int32_t DownloadWeek() const { return GetNumber<int32_t, F::kDownloadWeek>(); }
    void SetDownloadWeek(int32_t v) { SetNumber<int32_t, F::kDownloadWeek>(v); }
    uint16_t TopUploadCps() const { return GetNumber<uint16_t, F::kTopUploadCps>(); }
    void SetTopUploadCps(uint16_t v) { SetNumber<uint16_t, F::kTopUploadCps>(v); }
    uint16_t TopDownloadCps() const { return GetNumber<uint16_t, F::kTopDownloadCps>(); }
    void SetTopDownloadCps(uint16_t v) { SetNumber<uint16_t, F::kTopDownloadCps>(v); }
    int32_t ByteCredit() const { return GetNumber<int32_t, F::kByteCredit>(); }
    void SetByteCredit(int32_t v) { SetNumber<int32_t, F::kByteCredit>(v); }
    int16_t FileCredit() const { return GetNumber<int16_t, F::kFileCredit>(); }
    void SetFileCredit(int16_t v) { SetNumber<int16_t, F::kFileCredit>(v); }
    int32_t UploadMonth() const { return GetNumber<int32_t, F::kUploadMonth>(); }
    void SetUploadMonth(int32_t v) { SetNumber<int32_t, F::kUploadMonth>(v); }
    int32_t DownloadMonth() const { return GetNumber<int32_t, F::kDownloadMonth>(); }
    void SetDownloadMonth(int32_t v) { SetNumber<int32_t, F::kDownloadMonth>(v); }
    bool ChatRequested() const { return GetBool<F::kChatRequested>(); }
    void SetChatRequested(bool v) { SetBool<F::kChatRequested>(v); }
    uint8_t ComPort() const { return GetNumber<uint8_t, F::kComPort>(); }
    void SetComPort(uint8_t v) { SetNumber<uint8_t, F::kComPort>(v); }
    int32_t BaudRate() const { return GetNumber<int32_t, F::kBaudRate>(); }
    void SetBaudRate(int32_t v) { SetNumber<int32_t, F::kBaudRate>(v); }
    int32_t LockRate() const { return GetNumber<int32_t, F::kLockRate>(); }
    void SetLockRate(int32_t v) { SetNumber<int32_t, F::kLockRate>(v); }
    uint8_t Conference() const { return GetNumber<uint8_t, F::kConference>(); }
    void SetConference(uint8_t v) { SetNumber<uint8_t, F::kConference>(v); }
    uint8_t NodeField() const { return GetNumber<uint8_t, F::kNodeField>(); }
    void SetNodeField(uint8_t v) { SetNumber<uint8_t, F::kNodeField>(v); }
    int16_t TimeLeft() const { return GetNumber<int16_t, F::kTimeLeft>(); }
    void SetTimeLeft(int16_t v) { SetNumber<int16_t, F::kTimeLeft>(v); }
    bool AnsiFlag() const { return GetBool<F::kAnsiFlag>(); }
    void SetAnsiFlag(bool v) { SetBool<F::kAnsiFlag>(v); }
    bool LocalFlag() const { return GetBool<F::kLocalFlag>(); }
    void SetLocalFlag(bool v) { SetBool<F::kLocalFlag>(v); }
    uint8_t PortType() const { return GetNumber<uint8_t, F::kPortType>(); }
    void SetPortType(uint8_t v) { SetNumber<uint8_t, F::kPortType>(v); }
};

class BoardConfig : public records::RecordBytes<15211> {
    using F = records::ConfigFields;
    static_assert(records::LayoutIsSound(F::kAll, 15211));

  public:
    static constexpr size_t kComputerTypeNames = F::kComputerTypeName.count;
    static constexpr size_t kColourStrings = F::kColourString.count;

    PStr BoardName() const { return GetString<F::kBoardName>(); }
    void SetBoardName(std::string_view v) { SetString<F::kBoardName>(v); }
    PStr SysopName() const { return GetString<F::kSysopName>(); }
    void SetSysopName(std::string_view v) { SetString<F::kSysopName>(v); }
    // Entry 0 is the first. An index past the 35 entries reads as an empty name and is not
    // written, since the bytes there belong to the next field.
    PStr ComputerTypeName(size_t n) const;
    void SetComputerTypeName(size_t n, std::string_view v);
    PStr TextFileDir() const { return GetString<F::kTextFileDir>(); }
    void SetTextFileDir(std::string_view v) { SetString<F::kTextFileDir>(v); }
    // Sequences 1..4; any other number reads as empty and is not written.
    PStr ColourString(size_t n) const;
    void SetColourString(size_t n, std::string_view v);
    PStr ChatLocalColour() const { return GetString<F::kChatLocalColour>(); }
    void SetChatLocalColour(std::string_view v) { SetString<F::kChatLocalColour>(v); }
    PStr ChatRemoteColour() const { return GetString<F::kChatRemoteColour>(); }
    void SetChatRemoteColour(std::string_view v) { SetString<F::kChatRemoteColour>(v); }
    uint8_t PortIrq() const { return GetNumber<uint8_t, F::kPortIrq>(); }
    void SetPortIrq(uint8_t v) { SetNumber<uint8_t, F::kPortIrq>(v); }
    uint16_t PortBase() const { return GetNumber<uint16_t, F::kPortBase>(); }
    void SetPortBase(uint16_t v) { SetNumber<uint16_t, F::kPortBase>(v); }
    PStr BoardLocation() const { return GetString<F::kBoardLocation>(); }
    void SetBoardLocation(std::string_view v) { SetString<F::kBoardLocation>(v); }
};

// Conference n is record n - 1 of CONFER.CFG; conferences 0 and 1 both use record 0.
class ConferenceRecord : public records::RecordBytes<718> {
    using F = records::ConferenceFields;
    static_assert(records::LayoutIsSound(F::kAll, 718));

  public:
    PStr Name() const { return GetString<F::kName>(); }
    void SetName(std::string_view v) { SetString<F::kName>(v); }
    PStr Directory() const { return GetString<F::kDirectory>(); }
    void SetDirectory(std::string_view v) { SetString<F::kDirectory>(v); }
    bool HasMessageBase() const { return GetBool<F::kHasMessageBase>(); }
    void SetHasMessageBase(bool v) { SetBool<F::kHasMessageBase>(v); }
};

class BoardStats : public records::RecordBytes<139> {
    using F = records::StatsFields;
    static_assert(records::LayoutIsSound(F::kAll, 139));

  public:
    int32_t TotalCalls() const { return GetNumber<int32_t, F::kTotalCalls>(); }
    void SetTotalCalls(int32_t v) { SetNumber<int32_t, F::kTotalCalls>(v); }
    uint16_t CallsToday() const { return GetNumber<uint16_t, F::kCallsToday>(); }
    void SetCallsToday(uint16_t v) { SetNumber<uint16_t, F::kCallsToday>(v); }
};

namespace records {

// ---- Fields as text, for the sysop's tool and for tests ----

enum class RecordKind { Drop, Config, Confer, Stats };

struct RecordLayout {
    RecordKind kind;
    std::string_view kind_name;  // drop, config, confer, stats
    size_t size;
    std::span<const FieldSpec> fields;
};

const RecordLayout& LayoutOf(RecordKind kind);
// By kind name, without regard to case.
std::optional<RecordKind> KindFromName(std::string_view name);

// One entry of a field: the field itself, or one entry of an indexed field.
struct FieldRef {
    const FieldSpec* spec;
    size_t entry = 0;

    // The field's name, with the entry's number for an indexed field (ColourString1).
    std::string Name() const;
    size_t Offset() const { return spec->EntryOffset(entry); }
    size_t Width() const { return spec->Width(); }
};

// Every entry of every field, in the order of the record.
std::vector<FieldRef> AllFields(const RecordLayout& layout);
// Finds a field by its name as Name() gives it, without regard to case.
std::optional<FieldRef> FindField(const RecordLayout& layout, std::string_view name);

// A field's value as text: numbers in decimal, booleans as true or false, strings through
// EscapeText. SetFieldText takes the same forms back, and also hexadecimal numbers (0x1F),
// booleans as 0/1/yes/no, and strings with the escapes of UnescapeText. A value that does not
// fit (a number out of the field's range, a string longer than its maximum) is refused with
// a message in `error` and the record is left as it was.
std::string FieldText(std::span<const uint8_t> record, const FieldRef& field);
bool SetFieldText(std::span<uint8_t> record, const FieldRef& field, std::string_view text,
                  std::string& error);

// Safe to show on a terminal and to give back to UnescapeText: backslash and double quote are
// escaped, ESC becomes \e, other control bytes and bytes from 0x7F up become \xNN.
std::string EscapeText(std::string_view raw);
// Undoes EscapeText: \\, \", \e and \xNN (two hexadecimal digits). Any other backslash
// sequence is an error, so that a mistyped escape is not stored as it stands.
bool UnescapeText(std::string_view text, std::string& raw, std::string& error);

}  // namespace records
