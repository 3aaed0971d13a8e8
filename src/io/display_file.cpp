#include "io/display_file.h"

#include <cctype>

#include "comm/port_ops.h"
#include "console/shared_text_file.h"
#include "door/caller_port.h"
#include "door/door.h"
#include "door/drop_file.h"
#include "io/key_input.h"
#include "io/output.h"
#include "pc/runtime.h"
#include "pc/textfile.h"

namespace {

// The name to show, or empty when no candidate exists.
PStr ChooseFile(std::string_view name) {
    pc::PString<79> base(name);
    if (FileExists(base)) return base;
    if (AnsiMode && FileExists(base + ".ANS")) return base + ".ANS";
    if (FileExists(base + ".ASC")) return base + ".ASC";
    return "";
}

}  // namespace

void ShowFile(std::string_view name, bool more) {
    PStr chosen = ChooseFile(name);
    if (chosen.empty()) return;

    pc::rt::TextRec f;
    AssignShared(f, chosen, true, true);
    bool saved_checking = pc::rt::IoChecking();
    pc::rt::SetIoChecking(false);
    bool opened = false;
    for (int attempt = 0; attempt < kDisplayFileAttempts && !opened; ++attempt) {
        pc::rt::ResetText(f);
        opened = pc::rt::IOResult() == 0;
    }
    pc::rt::SetIoChecking(saved_checking);
    if (!opened) return;

    uint8_t lines = 0;
    for (;;) {
        if (pc::rt::EofText(f)) break;
        // Lost carrier: stop here; the next output ends the door.
        if (CarrierChecking && !PortCarrier(CallerPort)) break;
        char c = pc::rt::ReadCharText(f);
        // One character at a time, so codes in a display file reach the caller unchanged.
        SendText(std::string_view(&c, 1));
        if (!pc::rt::EolnText(f)) continue;
        pc::rt::ReadLnText(f);
        SendNewLine();
        ++lines;
        // Compared without sign: a page length of 0 never asks (the limit is 65535), and a
        // page length of 1 (a limit of 0) asks after every line. Asked only when a line has
        // just ended, so never in the middle of one.
        if (!more || lines < uint16_t(Session.PageLength() - 1)) continue;
        SaveCursor();
        SendText("More [Y/n] >");
        KeyCode key = GetKey();
        if (std::toupper(key) == 'N') {
            SendNewLine();
            pc::rt::CloseText(f);
            FlushBoth();
            return;
        }
        RestoreCursor();
        lines = 0;
    }
    pc::rt::CloseText(f);
}
