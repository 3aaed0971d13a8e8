// The runtime's text files: a record with a buffer and four device operations (open, in/out,
// flush, close) that a driver fills in, and the reading and writing routines that work the
// same over any driver. The buffer and the name live in the program's DOS-visible memory,
// so a driver can hand them to DOS calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pc/memory.h"
#include "pc/runtime.h"

namespace pc::rt {

inline constexpr uint16_t fmClosed = 0xD7B0;
inline constexpr uint16_t fmInput = 0xD7B1;
inline constexpr uint16_t fmOutput = 0xD7B2;
inline constexpr uint16_t fmInOut = 0xD7B3;

struct TextRec;
// A device operation: 0, or the DOS or I/O error code.
using TextFunc = uint16_t (*)(TextRec&);

struct TextRec {
    static constexpr uint16_t kBufferSize = 128;
    static constexpr uint16_t kNameSize = 80;

    TextRec();
    ~TextRec();
    TextRec(const TextRec&) = delete;
    TextRec& operator=(const TextRec&) = delete;

    uint16_t handle = 0xFFFF;
    uint16_t mode = fmClosed;
    uint16_t buf_size = kBufferSize;
    uint16_t buf_pos = 0;
    uint16_t buf_end = 0;
    FarPtr buf_ptr{};
    TextFunc open_func = nullptr;
    TextFunc inout_func = nullptr;
    TextFunc flush_func = nullptr;
    TextFunc close_func = nullptr;
    uint8_t user_data[16] = {};
    FarPtr name{};    // zero-terminated, at most 79 characters
    FarPtr buffer{};  // the record's own buffer
};

// The record with the runtime's own DOS-file driver.
void AssignText(TextRec& f, std::string_view name);
std::string TextName(const TextRec& f);
void SetTextName(TextRec& f, std::string_view name);

// Open through the driver's open operation with the mode set first.
void ResetText(TextRec& f);
void RewriteText(TextRec& f);
void AppendText(TextRec& f);
void CloseText(TextRec& f);

inline constexpr uint8_t kCtrlZ = 26;

// The character waiting in the buffer of a file open for input with no I/O error pending, or
// nullptr. It answers the three reading tests below inline, as a display file's loop asks
// all three for every character; anything else (an empty buffer, an error, a file not open
// for input) takes the routines out of line.
inline const uint8_t* WaitingChar(const TextRec& f) {
    if (f.buf_pos < f.buf_end && f.mode == fmInput && M().runtime().io_result == 0)
        return M().mem().At(f.buf_ptr + f.buf_pos);
    return nullptr;
}
bool EofTextSlow(TextRec& f);
bool EolnTextSlow(TextRec& f);
char ReadCharTextSlow(TextRec& f);

// At the end of the file, or before a Ctrl-Z.
inline bool EofText(TextRec& f) {
    if (const uint8_t* c = WaitingChar(f)) return *c == kCtrlZ;
    return EofTextSlow(f);
}
// Before a line end (CR, as DOS text files end their lines) or at the end.
inline bool EolnText(TextRec& f) {
    if (const uint8_t* c = WaitingChar(f)) return *c == kCtrlZ || *c == '\r';
    return EolnTextSlow(f);
}
// The next character; Ctrl-Z at the end.
inline char ReadCharText(TextRec& f) {
    const uint8_t* c = WaitingChar(f);
    if (!c) return ReadCharTextSlow(f);
    if (*c == kCtrlZ) return char(kCtrlZ);
    ++f.buf_pos;
    return char(*c);
}
// Skips past the next CR and the LF that follows it.
void ReadLnText(TextRec& f);
void WriteText(TextRec& f, std::string_view s);
void WriteLnText(TextRec& f, std::string_view s = {});
void FlushText(TextRec& f);

}  // namespace pc::rt
