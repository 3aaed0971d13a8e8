#include "door/call_log.h"

#include <cstdio>
#include <string>

#include "door/board_log.h"
#include "door/command_line.h"
#include "door/door.h"
#include "door/drop_file.h"
#include "launch/dos_calls.h"
#include "pc/pc.h"
#include "pc/runtime.h"

PStr CallLogName;
PStr CallLogChoice;
bool CallBegun;

namespace {

struct ClockDate {
    uint16_t year = 0, month = 0, day = 0;
};

ClockDate ReadDate() {
    pc::Registers r = doscall::Call(0x2A00);
    return {r.cx, r.dh(), r.dl()};
}

int SecondsOf(const ClockTime& t) {
    return t.hour * 3600 + t.minute * 60 + t.second;
}

// The caller's name is the board's: a control character in it would start a line of its own.
std::string Printable(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

bool AppendLine(std::string_view name, const std::string& line) {
    pc::rt::TypedFile f;
    pc::rt::Assign(f, name);
    SetShareMode(true, false);
    const uint16_t error = TryBoardFileOpen([&] {
        pc::rt::Reset(f, 1);
        if (pc::rt::IOResult() == 2) {  // not there yet
            pc::rt::Rewrite(f, 1);
            pc::rt::IOResult();
            pc::rt::Close(f);
            pc::rt::IOResult();
            pc::rt::Reset(f, 1);
        }
        return pc::rt::IOResult();
    });
    if (error) return false;
    pc::rt::Seek(f, pc::rt::FileSize(f));
    // One record of the line's size at the end: the line goes to the file in one write.
    f.rec_size = uint16_t(line.size());
    pc::rt::Write(f, line.data());
    bool ok = pc::rt::IOResult() == 0;
    pc::rt::Close(f);
    pc::rt::IOResult();
    return ok;
}

}  // namespace

void WriteCallLog(uint16_t level) {
    if (CallLogName.empty() || !CallBegun) return;
    PStr name = CallLogName;
    if (name.find('\\') == std::string::npos && name.find('/') == std::string::npos &&
        name.find(':') == std::string::npos)
        name = BoardDir + name.view();

    ClockTime now = ReadClock();
    ClockDate date = ReadDate();
    ClockTime start = DropFileFound ? StartTime : now;
    int length = (SecondsOf(now) - SecondsOf(start) + 86400) % 86400;
    char head[96];
    std::snprintf(
        head, sizeof head,
        "%04u-%02u-%02u %02u:%02u:%02u node=%u level=%u length=%d:%02d:%02d logon=", date.year,
        date.month, date.day, start.hour, start.minute, start.second, unsigned(NodeNumber),
        unsigned(level), length / 3600, length / 60 % 60, length % 60);
    std::string line = head;
    line += CallLogChoice.empty() ? std::string("-") : Printable(CallLogChoice.view());
    line += " caller=";
    if (DropFileFound) line += Printable(Session.UserName().view());
    line += '\n';  // read on the host, as the board's log is

    bool saved_checking = pc::rt::IoChecking();
    uint8_t saved_mode = pc::rt::FileMode();
    pc::rt::SetIoChecking(false);
    if (!AppendLine(name.view(), line)) {
        const std::string text = "The call log " + HostName(name.view()) + " cannot be written.";
        pc::rt::WriteLnOut(text);
        BoardLogUnlessShown(text);
    }
    pc::rt::FileMode() = saved_mode;
    pc::rt::SetIoChecking(saved_checking);
}

void CallLogInit() {
    CallLogName = "";
    CallLogChoice = "";
    CallBegun = false;
}
