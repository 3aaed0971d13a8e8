// How a caller's terminal wants the door's bytes. The door speaks code page 437 with the
// ANSI sequences of a bulletin-board terminal, whose full clear (ESC [2J) also homes the
// cursor. A terminal profile on a line endpoint carries that to other terminals and changes
// nothing the door does:
//
//   ansi-bbs  the door's bytes as they are, both ways (the default);
//   vt-utf8   for the VT family in UTF-8 (xterm, the Linux console, tmux, PuTTY, a web page's
//             terminal): code page 437 characters go out as their UTF-8 forms, a full clear is
//             followed by a home unless the door sends one itself; what the caller types in
//             UTF-8 comes in as code page 437 where the code page has the character, and is
//             dropped where it has none;
//   auto      the profile the terminal type a telnet client announces asks for, ansi-bbs
//             when it announces none.
//
// While a file transfer runs on the line (Line::TransferRunning) the bytes pass untouched in
// both directions, whatever the profile.
//
// A line endpoint takes a profile with WithProfile; an endpoint that translates in its own
// buffers (framing of its own) can use VtUtf8Translator directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pc/host/line.h"

namespace pc::host {

enum class TerminalProfile { kAnsiBbs, kVtUtf8, kAuto };

// "ansi-bbs", "vt-utf8", "auto"; false for any other name.
bool ParseTerminalProfile(std::string_view name, TerminalProfile& profile);
const char* TerminalProfileName(TerminalProfile profile);

// The profile for a terminal type as a telnet client announces it (any case): ansi-bbs for
// the types of bulletin-board terminals and for anything not known, vt-utf8 for the VT family
// (xterm*, vt1*, vt2*, linux, screen*, tmux*, rxvt*, putty*).
TerminalProfile ProfileForTerminalType(std::string_view type);

// The vt-utf8 translation both ways. Each direction keeps its place between calls: a clear
// whose home may still follow, a UTF-8 character split between reads.
class VtUtf8Translator {
  public:
    // The door's bytes for the caller, appended to out. A clear's home is decided by the
    // bytes after it, so the last few bytes may be held until the next call or FlushOutput.
    void Output(const uint8_t* data, size_t n, std::string& out);
    // What Output holds back goes to out now (as if the door sent something else next).
    void FlushOutput(std::string& out);
    // The caller's bytes, translated in place; returns how many are left.
    size_t Input(uint8_t* data, size_t n);
    // The same, keeping each byte's receive errors with it: a byte that came with an error
    // passes as it came.
    size_t Input(uint8_t* data, uint8_t* errors, size_t n);
    // Forgets a character or a clear in progress (a transfer took the line over).
    void Reset();

  private:
    enum class Clear : uint8_t { kText, kEsc, kCsi, kCsi2 };
    bool InputByte(uint8_t b, uint8_t& out);
    void SlowOutput(uint8_t b, std::string& out);
    void Track(uint8_t b);

    Clear clear_ = Clear::kText;  // how far the door's bytes are into ESC [2J
    bool home_owed_ = false;      // a clear was sent; its home unless the door's own follows
    uint8_t home_matched_ = 0;    // bytes of the door's own ESC [H held back meanwhile
    uint32_t code_ = 0;           // input: the character being decoded
    uint8_t need_ = 0;            // input: continuation bytes still to come
};

// A line with a profile in front of it. ansi-bbs gives the line back as it is: the design's
// bytes take the design's path. The line's Flush sends whatever the translation held back
// (a clear's home), so that nothing the door sent waits past the frontend's letting go.
std::unique_ptr<Line> WithProfile(std::unique_ptr<Line> line, TerminalProfile profile);

}  // namespace pc::host
