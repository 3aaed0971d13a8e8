// The local screen and keyboard on the host: a terminal that shows the screen memory, or
// nothing at all (headless).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pc/host/event_loop.h"

namespace pc {
class Memory;
class Video;
}  // namespace pc

namespace pc::host {

class Console {
  public:
    virtual ~Console() = default;
    virtual bool IsHeadless() const = 0;
    // Draws what changed in the screen memory since the last call (changed cells only).
    virtual void Present(const Memory& mem, const Video& video) = 0;
    // Present if the last frame is older than a frame time by the machine's monotonic clock
    // (called at safe points).
    virtual void PresentIfDue(const Memory& mem, const Video& video, int64_t now_ns) = 0;
    // Host descriptor to wait on for input, or -1.
    virtual int InputFd() const { return -1; }
    // The descriptor is readable: take the bytes and hold them for TakeInput.
    virtual void OnInput() {}
    // Moves up to size bytes that the sysop typed into buf; the keyboard decodes them at the
    // PC's safe points. Returns how many.
    virtual size_t TakeInput(uint8_t* /*buf*/, size_t /*size*/) { return 0; }
    // The speaker went from silence to a tone.
    virtual void Bell() {}
    // A child program takes the terminal: its mode as it was before the program started,
    // the cursor shown. Resume takes it back in raw mode; the next Present draws the whole
    // screen again, since the child has drawn over it.
    virtual void Suspend() {}
    virtual void Resume() {}
    // A line of the host's for the sysop while the program waits outside the PC (for a
    // caller): shown on the terminal at once; the next frame draws the whole screen over it.
    virtual void Note(const std::string& /*text*/) {}
    // The end of the program: last frame, cursor below it, terminal as it was.
    virtual void Shutdown(const Memory& mem, const Video& video) = 0;
};

std::unique_ptr<Console> MakeHeadlessConsole();
// The terminal on fd (the controlling terminal), in raw mode until Shutdown. The console owns
// fd and closes it. Code page 437 goes out as UTF-8, or as ASCII stand-ins when utf8 is false.
std::unique_ptr<Console> MakeTtyConsole(int fd, bool utf8 = true);
// The controlling terminal opened for the console, or -1 when there is none or when it is the
// terminal of one of these COM endpoints (the caller's line is never the sysop's screen).
int OpenConsoleTerminal(const std::vector<std::string>& caller_endpoints);
// Whether standard error (the board's log) is the controlling terminal itself.
bool LogIsTerminal();
// Text to standard error (the board's log), as much of it as the host takes.
void WriteToLog(std::string_view text);
// A line of text for the sysop before the console has started (a door waiting for its caller):
// on the terminal that will be the console when terminal is true and there is one, and on the
// log (standard error) unless that is the same terminal.
void NoteBeforeConsole(const std::string& text, bool terminal,
                       const std::vector<std::string>& caller_endpoints);

// A console's keyboard input as a source of the event loop.
class ConsoleSource final : public EventSource {
  public:
    explicit ConsoleSource(Console& console) : console_(console) {}
    int PollFd() const override { return console_.InputFd(); }
    short PollEvents() const override;
    void OnPollEvents(short) override { console_.OnInput(); }

  private:
    Console& console_;
};

// The glyph of a code page 437 byte in UTF-8 (control characters as their screen glyphs,
// 0 as a blank).
const char* Cp437ToUtf8(uint8_t c);
// The nearest printable ASCII character to a code page 437 byte's glyph, for terminals that
// do not take UTF-8.
const char* Cp437ToAscii(uint8_t c);
// Code page 437 text as a log takes it: UTF-8, lines ending in LF, no control characters.
std::string Cp437ToLogText(std::string_view text);
// Whether the locale that these variables choose (the first one set, as the C library takes
// them) writes UTF-8; a terminal whose locale does not gets ASCII.
bool LocaleIsUtf8(const std::string& lc_all, const std::string& lc_ctype, const std::string& lang);
// The screen as UTF-8 text, one line a row, every column.
std::string ScreenText(const Memory& mem, const Video& video);
bool WriteScreenDump(const std::string& path, const Memory& mem, const Video& video);
// The screen's cells as the screen memory holds them, row by row: a code page 437 character
// and its attribute for each, rows × columns × 2 bytes.
bool WriteScreenCells(const std::string& path, const Memory& mem, const Video& video);

}  // namespace pc::host
