// The real-mode address space: one megabyte of bytes, addressed by segment and offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pc {

struct FarPtr {
    uint16_t seg = 0;
    uint16_t off = 0;

    constexpr uint32_t Linear() const { return (uint32_t(seg) << 4) + off; }
    constexpr bool IsNil() const { return seg == 0 && off == 0; }
    constexpr FarPtr operator+(uint16_t n) const { return {seg, uint16_t(off + n)}; }
    friend constexpr bool operator==(FarPtr, FarPtr) = default;
};

// Fixed places a DOS program reads or writes directly.
namespace bda {
inline constexpr uint16_t kSegment = 0x0040;
inline constexpr uint16_t kComBase = 0x00;       // four words, COM1..COM4 base addresses
inline constexpr uint16_t kEquipment = 0x10;     // word
inline constexpr uint16_t kMemorySizeKb = 0x13;  // word
inline constexpr uint16_t kKeyFlags = 0x17;      // byte: shift, ctrl, alt, locks
inline constexpr uint16_t kKeyFlags2 = 0x18;
inline constexpr uint16_t kKeyHead = 0x1A;      // word: offset in segment 0040 of the next key
inline constexpr uint16_t kKeyTail = 0x1C;      // word: offset where the next key is stored
inline constexpr uint16_t kKeyBuffer = 0x1E;    // 16 words
inline constexpr uint16_t kVideoMode = 0x49;    // byte
inline constexpr uint16_t kColumns = 0x4A;      // word
inline constexpr uint16_t kPageSize = 0x4C;     // word, bytes
inline constexpr uint16_t kPageOffset = 0x4E;   // word
inline constexpr uint16_t kCursorPos = 0x50;    // 8 words, column in the low byte, row in the high
inline constexpr uint16_t kCursorShape = 0x60;  // word: end line low, start line high
inline constexpr uint16_t kActivePage = 0x62;
inline constexpr uint16_t kCrtcPort = 0x63;      // word
inline constexpr uint16_t kTickCount = 0x6C;     // dword
inline constexpr uint16_t kMidnight = 0x70;      // byte, set when the tick count wraps
inline constexpr uint16_t kRowsMinusOne = 0x84;  // byte (EGA and later)
inline constexpr uint16_t kCharHeight = 0x85;    // word
inline constexpr uint16_t kEgaInfo = 0x87;
inline constexpr uint16_t kEgaSwitches = 0x88;
inline constexpr uint16_t kKeyBufferStart = 0x80;  // word, offset of the buffer
inline constexpr uint16_t kKeyBufferEnd = 0x82;    // word, offset past the buffer
}  // namespace bda

inline constexpr uint16_t kColourTextSegment = 0xB800;
inline constexpr uint16_t kMonoTextSegment = 0xB000;
inline constexpr FarPtr kModelByte{0xF000, 0xFFFE};

class Memory {
  public:
    static constexpr uint32_t kSize = 0x100000;

    Memory();

    // Real-mode addresses wrap at one megabyte (the A20 line is off).
    uint8_t* At(FarPtr p) { return bytes_.get() + (p.Linear() & (kSize - 1)); }
    const uint8_t* At(FarPtr p) const { return bytes_.get() + (p.Linear() & (kSize - 1)); }
    uint8_t* Linear(uint32_t a) { return bytes_.get() + (a & (kSize - 1)); }

    uint8_t Byte(FarPtr p) const { return *At(p); }
    void SetByte(FarPtr p, uint8_t v) { *At(p) = v; }
    uint16_t Word(FarPtr p) const { return uint16_t(Byte(p) | (Byte(p + 1) << 8)); }
    void SetWord(FarPtr p, uint16_t v) {
        SetByte(p, uint8_t(v));
        SetByte(p + 1, uint8_t(v >> 8));
    }
    uint32_t Dword(FarPtr p) const { return Word(p) | (uint32_t(Word(p + 2)) << 16); }
    void SetDword(FarPtr p, uint32_t v) {
        SetWord(p, uint16_t(v));
        SetWord(p + 2, uint16_t(v >> 16));
    }
    FarPtr Far(FarPtr p) const { return {Word(p + 2), Word(p)}; }
    void SetFar(FarPtr p, FarPtr v) {
        SetWord(p, v.off);
        SetWord(p + 2, v.seg);
    }

    // Copies that may cross the end of a segment are done byte by byte with the wrap.
    void Read(FarPtr p, void* dst, size_t n) const;
    void Write(FarPtr p, const void* src, size_t n);
    // A zero-terminated string at p, at most max bytes.
    std::string ReadAsciiz(FarPtr p, size_t max = 255) const;
    void WriteAsciiz(FarPtr p, std::string_view s);

    uint8_t Bda(uint16_t off) const { return Byte({bda::kSegment, off}); }
    void SetBda(uint16_t off, uint8_t v) { SetByte({bda::kSegment, off}, v); }
    uint16_t BdaWord(uint16_t off) const { return Word({bda::kSegment, off}); }
    void SetBdaWord(uint16_t off, uint16_t v) { SetWord({bda::kSegment, off}, v); }

  private:
    struct Free {
        void operator()(uint8_t* p) const;
    };
    // From calloc: the host gives a megabyte of zeros as pages it has not touched, so only
    // the memory the program uses is resident.
    std::unique_ptr<uint8_t[], Free> bytes_;
};

}  // namespace pc
