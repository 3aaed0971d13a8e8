#include "door/foreign_drop.h"

#include <algorithm>
#include <optional>
#include <string>

#include "door/board_log.h"
#include "door/command_line.h"
#include "door/door.h"
#include "door/drop_file.h"
#include "door/drop_formats.h"
#include "io/key_input.h"
#include "launch/dos_calls.h"
#include "launch/environment.h"
#include "pc/dos.h"
#include "pc/extension.h"
#include "pc/pc.h"
#include "pc/runtime.h"

namespace {

// The most a drop file may hold: the longest layout, DOOR.SYS's 52 lines, takes about 1 KB.
constexpr uint16_t kMostText = 8192;
// Room for the file and what the door's numbers may add to it when written back.
constexpr uint16_t kTextArea = kMostText + 64;

pc::FarPtr TextArea;  // the file's bytes as DOS reads and writes them
// Where the PC's extension service takes a name and gives a value or a reason.
constexpr uint16_t kAskRoom = 32, kAnswerRoom = 1024;
pc::FarPtr AskArea;
std::string Path;  // as the host's command line gives it, for the log
PStr DosName;      // what the door opens
DropFormat Format;
std::string Text;  // the file as read
ForeignDrop Drop;

// A call of the PC's extension service with the ask area's name in DS:DX and its answer
// buffer in ES:DI and CX.
pc::Registers AskThePc(uint8_t function, std::string_view name) {
    pc::TheMemory().WriteAsciiz(AskArea, name.substr(0, kAskRoom - 1));
    return pc::extension::NamedCall(function, AskArea, AskArea + kAskRoom, kAnswerRoom);
}

std::string AnswerOfThePc() {
    return pc::TheMemory().ReadAsciiz(AskArea + kAskRoom, kAnswerRoom);
}

// A host option's value (--drop, --drop-format), or nothing where the host gave none.
std::optional<std::string> HostOption(std::string_view name) {
    pc::Registers r = AskThePc(pc::extension::kHostOption, name);
    pc::Intr(0x2F, r);
    if (r.al() != pc::extension::kPresent || r.Carry()) return std::nullopt;
    return AnswerOfThePc();
}

void LogNotRead(size_t line, const std::string& what) {
    BoardLog("drop file " + Path +
             " not read: " + (line ? "line " + std::to_string(line) + ": " : std::string()) + what);
}

// The name DOS is given: the path, or for a path past DOS's 79 characters its directory as a
// drive of its own.
PStr NameForDos(const std::string& path) {
    if (path.size() <= 79) return path;
    size_t cut = path.find_last_of("/\\");
    // The name after the drive's "Z:\" must fit what is left of the 79.
    if (cut == std::string::npos || path.size() - cut > 76) return path;
    PStr drive = RedirectedDrive(path.substr(0, cut));
    return drive.empty() ? PStr(path) : drive + path.substr(cut + 1);
}

// Opens the file with the file mode: up to 21 attempts, a second in all, as the board's files.
uint16_t OpenFile(uint16_t& handle) {
    return TryBoardFileOpen(
        [&] { return doscall::Open(DosName.view(), pc::rt::FileMode(), handle); });
}

bool ReadText(std::string& why) {
    // A file that is not there is told at once, not after the attempts that wait out a lock.
    uint8_t attributes = 0;
    if (uint16_t error = doscall::FindFirst(DosName.view(), 0x27, attributes)) {
        why = DosErrorText(error);
        return false;
    }
    SetShareMode(true, false);
    uint16_t handle = 0;
    if (uint16_t error = OpenFile(handle)) {
        why = DosErrorText(error);
        return false;
    }
    uint16_t done = 0;
    // One byte more than the most a file may hold tells a longer one.
    uint16_t error = doscall::Read(handle, TextArea, kMostText + 1, done);
    doscall::Close(handle);
    if (error) {
        why = DosErrorText(error);
        return false;
    }
    if (done > kMostText) {
        why = "longer than " + std::to_string(kMostText) + " bytes, which no drop file is";
        return false;
    }
    Text.assign(done, '\0');
    pc::TheMemory().Read(TextArea, Text.data(), done);
    return true;
}

// A DOOR32.SYS of a remote call hands over the line itself: COM1 is wired to it, unless the
// board's own PC_COM1 says where the caller is.
bool WireTheHandle(std::string& why) {
    if (Drop.format != DropFormat::kDoor32 || Drop.comm == DropComm::kLocal) return true;
    bool serial = Drop.comm == DropComm::kSerial;
    uint8_t function = serial ? pc::extension::kWireSerial : pc::extension::kWireSocket;
    pc::Registers r = AskThePc(function, "");
    r.dx = 0;  // COM1
    r.bx = uint16_t(uint32_t(Drop.handle));
    r.si = uint16_t(uint32_t(Drop.handle) >> 16);
    pc::Intr(0x2F, r);
    if (r.al() == function) {
        why = "this PC cannot take a line from the board";
        return false;
    }
    if (!r.Carry()) return true;
    why = AnswerOfThePc();
    why += serial ? " (comm type 1 hands over a serial device)"
                  : " (comm type 2 hands over a telnet socket)";
    return false;
}

// The door's own directory, where its display files are when no configuration names theirs.
PStr ProgramDirectory() {
    std::string self = pc::rt::ParamStr(0);
    size_t cut = self.find_last_of("\\/");
    return cut == std::string::npos ? PStr() : PStr(self.substr(0, cut + 1));
}

}  // namespace

void ForeignDropInit() {
    TextArea = pc::rt::ProgramData(kTextArea);
    AskArea = pc::rt::ProgramData(kAskRoom + kAnswerRoom);
    Path.clear();
    DosName = "";
    Format = DropFormat::kDoor32;
    Text.clear();
    Drop = ForeignDrop();
}

bool ForeignDropNamed() {
    return HostOption("drop").has_value();
}

void ReadForeignDrop() {
    Path = HostOption("drop").value_or("");
    if (Path.empty()) return LogNotRead(0, "--drop names no file");
    std::optional<DropFormat> format;
    if (auto forced = HostOption("drop-format")) {
        format = DropFormatOfOption(*forced);
        if (!format)
            return LogNotRead(
                0, "--drop-format=" + *forced + " is not one of door32, doorsys and dorinfo");
    } else {
        format = DropFormatOfName(Path);
        if (!format)
            return LogNotRead(0,
                              "its name is not door32.sys, door.sys or dorinfoN.def; "
                              "--drop-format=door32, doorsys or dorinfo says which it is");
    }
    Format = *format;
    DosName = NameForDos(Path);
    std::string why;
    if (!ReadText(why)) return LogNotRead(0, why);
    DropFault fault;
    if (!ParseDropFile(Format, Text, Drop, fault)) return LogNotRead(fault.line, fault.what);
    if (!WireTheHandle(why)) return LogNotRead(2, why);

    if (!NodeSwitchGiven && Drop.node >= 0) NodeNumber = uint8_t(Drop.node);
    FillSession(Drop, Session);
    Session.SetNodeField(NodeNumber);
    // The board's FOSSIL line asks for the FOSSIL driver; where the PC has none resident the
    // UART driver serves the same line.
    if (Session.PortType() == 3 && EnvGet("PC_FOSSIL") != "1") Session.SetPortType(0);
    TakeSession();
}

void ApplyForeignBoardFields() {
    if (!DropFileFound) return;
    FillBoardFields(Drop, Config);
    if (!ConfigFound) Config.SetTextFileDir(ProgramDirectory().view());
}

uint16_t WriteForeignDropBack() {
    std::optional<int32_t> minutes;
    if (TimeLimitActive) minutes = Session.TimeLeft();
    std::string text = DropFileWithChanges(Format, Text, Session.SecurityLevel(), minutes);
    if (text.empty() || text.size() > kTextArea) {
        BoardLog("drop file " + Path + " not written back: its lines are not as they were read");
        return 0;
    }
    SetShareMode(false, false);
    uint16_t handle = 0;
    if (uint16_t error = OpenFile(handle)) {
        BoardLog("drop file " + Path + " not written back after " +
                 std::to_string(kBoardFileAttempts) + " attempts: " + DosErrorText(error) +
                 "; the board keeps its own copy");
        return 0;
    }
    pc::TheMemory().Write(TextArea, text.data(), text.size());
    uint16_t done = 0;
    uint16_t error = doscall::SeekTo(handle, 0);
    if (!error) error = doscall::Write(handle, TextArea, uint16_t(text.size()), done);
    if (!error && done != text.size()) error = 101;
    // A write of nothing ends the file where the text ends.
    if (!error) error = doscall::Write(handle, TextArea, 0, done);
    if (uint16_t close_error = doscall::Close(handle); !error) error = close_error;
    if (error) BoardLog("drop file " + Path + " not written back: " + DosErrorText(error));
    return error;
}
