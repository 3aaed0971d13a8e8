#include "door/drop_file.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "comm/timer.h"
#include "door/board_log.h"
#include "door/command_line.h"
#include "door/door.h"
#include "io/key_input.h"
#include "launch/dos_calls.h"
#include "launch/environment.h"
#include "pc/dos.h"
#include "pc/pc.h"
#include "pc/runtime.h"

SessionInfo Session;
BoardConfig Config;
ConferenceRecord Conference;
pc::PString<79> BoardDir;
pc::PString<79> MessageBaseDir;
ClockTime StartTime;

namespace {

pc::FarPtr RedirectNames;  // a drive's name (16 bytes), then the directory it leads to

// The longest board file name after BoardDir: "HARBORS.CF" and the node's digit.
constexpr size_t kLongestBoardName = 11;

// Why the board's directory cannot be used, when finding it showed that already (a directory
// too long for DOS that could not be given a drive); empty otherwise. The directory as the
// board gave it, for the log: BoardDir holds only its first 79 characters then.
std::string BoardDirProblem;
std::string BoardDirGiven;

// What DOS's "path not found" means for the board's directory dir (HARBORNET's value): a name
// that holds a wildcard, which no search goes through; a \ in a host path, which DOS takes
// for a separator; or a directory that is not there.
std::string PathNotFoundText(std::string_view dir) {
    if (dir.find_first_of("*?") != std::string_view::npos)
        return "path not found (the directory's name holds * or ?, which DOS takes for "
               "wildcards, so no file in it can be found)";
    if (dir.starts_with('/') && dir.find('\\') != std::string_view::npos) {
        std::string looked_for(dir);
        std::replace(looked_for.begin(), looked_for.end(), '\\', '/');
        return "path not found (DOS takes \\ for a separator of directories, and " + looked_for +
               " does not exist; a directory whose name holds \\ cannot be named)";
    }
    return "path not found (the directory does not exist)";
}

// Gives a board directory too long for DOS's 79-character names a drive of its own (DOS's
// redirect-device call, from Z: down), so that its files are found under a short name.
// Empty when it could not be given one, and BoardDirProblem says why.
PStr BoardDrive(std::string_view dir) {
    pc::Memory& mem = pc::TheMemory();
    mem.WriteAsciiz(RedirectNames + 16, dir);
    for (char letter = 'Z'; letter >= 'D'; --letter) {
        mem.WriteAsciiz(RedirectNames, std::string(1, letter) + ":");
        uint16_t error = doscall::Redirect(4, RedirectNames, RedirectNames + 16);  // a disk drive
        if (!error) return std::string(1, letter) + ":\\";
        if (error == pc::doserr::kPathNotFound) {
            BoardDirProblem = PathNotFoundText(dir);
            return "";
        }
        if (error != pc::doserr::kDuplicateRedirection) {
            BoardDirProblem =
                "its directory could not be given a drive letter: " + DosErrorText(error);
            return "";
        }
    }
    BoardDirProblem = "its directory is longer than " +
                      std::to_string(BoardDir.capacity() - kLongestBoardName - 1) +
                      " characters, and no drive letter is free for it";
    return "";
}

}  // namespace

PStr RedirectedDrive(std::string_view dir) {
    std::string problem = BoardDirProblem;
    PStr drive = BoardDrive(dir);
    // Only the board's own directory's trouble is kept for its files' messages.
    BoardDirProblem = problem;
    return drive;
}

namespace {

// Opens a board file as a file of fixed records and reads one record: up to 21 attempts to
// open, a second in all. A file shorter than the record counts as missing. The DOS or I/O
// error of a failure goes to error.
bool ReadRecord(std::string_view name, uint32_t index, uint8_t* record, uint16_t size,
                uint16_t* error = nullptr) {
    pc::rt::TypedFile f;
    pc::rt::Assign(f, name);
    bool saved_checking = pc::rt::IoChecking();
    pc::rt::SetIoChecking(false);
    uint16_t err = TryBoardFileOpen([&] {
        pc::rt::Reset(f, size);
        return pc::rt::IOResult();
    });
    const bool opened = err == 0;
    bool ok = false;
    if (opened) {
        std::string buffer(size, '\0');
        if (index > 0) pc::rt::Seek(f, index);
        pc::rt::Read(f, buffer.data());
        err = pc::rt::IOResult();
        ok = err == 0;
        pc::rt::Close(f);
        pc::rt::IOResult();
        if (ok) std::memcpy(record, buffer.data(), size);
    }
    pc::rt::SetIoChecking(saved_checking);
    if (error) *error = err;
    return ok;
}

// The DOS error of a search for the name (2 not there, 3 no such directory), 0 when found.
uint16_t SearchError(std::string_view name);

PStr NodeName(const char* base) {
    return BoardDir + base + std::to_string(NodeNumber);
}

// The name for the log: in the directory as the board gave it, where BoardDir could not
// hold that.
std::string LoggedName(const char* base) {
    if (BoardDirGiven.empty()) return HostName(NodeName(base).view());
    return HostName(BoardDirGiven + base + std::to_string(NodeNumber));
}

// Why the node's board file base was not read, for the log: its name and the reason in words.
void LogUnread(std::string_view what, const char* base, uint16_t error, uint16_t size) {
    const PStr name = NodeName(base);
    std::string why = DosErrorText(error);
    if (!BoardDirProblem.empty()) {
        why = BoardDirProblem;
    } else if (error == pc::doserr::kPathNotFound) {
        why = PathNotFoundText(EnvGet("HARBORNET").view());
    } else if (error == 100) {
        why = "shorter than one record of " + std::to_string(size) + " bytes";
    } else if (error == pc::doserr::kAccessDenied) {
        pc::Registers r = doscall::CallWithName(0x4300, name.view().substr(0, 79));
        if (!r.Carry() && (r.cx & pc::attr::kReadOnly))
            why = "read-only (the door opens it for reading and writing, to write it back)";
        else
            why += ", through " + std::to_string(kBoardFileAttempts) + " attempts";
    }
    BoardLog(std::string(what) + " " + LoggedName(base) + " not read: " + why);
}

}  // namespace

uint16_t TryBoardFileOpen(const std::function<uint16_t()>& open) {
    uint16_t error = 0;
    for (int attempt = 0; attempt < kBoardFileAttempts; ++attempt) {
        if (attempt > 0) DelayMs(kBoardFilePauseMs);
        error = open();
        if (error == 0) break;
    }
    return error;
}

void DropFileInit() {
    Session = SessionInfo();
    Config = BoardConfig();
    Conference = ConferenceRecord();
    BoardDir = "";
    MessageBaseDir = "";
    StartTime = {};
    RedirectNames = pc::rt::ProgramData(16 + 256);
}

void SetShareMode(bool others_read, bool others_write) {
    uint8_t sharing = others_read ? (others_write ? 0x40 : 0x20) : (others_write ? 0x30 : 0x10);
    pc::rt::FileMode() = uint8_t(2 | sharing);
}

void FindBoardDir() {
    BoardDirProblem.clear();
    BoardDirGiven.clear();
    // Up to 255 characters and the backslash after them: more than a PStr holds.
    std::string dir = EnvGet("HARBORNET").str();
    if (!dir.empty() && dir.back() != '\\') dir += '\\';
    if (dir.size() + kLongestBoardName > BoardDir.capacity()) {
        PStr drive = BoardDrive(std::string_view(dir).substr(0, dir.size() - 1));
        BoardDirGiven = dir;
        if (!drive.empty()) dir = drive.str();
    }
    BoardDir = dir;
}

PStr DropFileName() {
    return NodeName("HRBDOOR.DA");
}
PStr ConfigFileName() {
    return NodeName("HARBORS.CF");
}

bool FileExists(std::string_view name) {
    return SearchError(name) == 0;
}

namespace {

uint16_t SearchError(std::string_view name) {
    uint8_t attributes = 0;
    // Read-only, hidden, system and archive: any file, no directory.
    return doscall::FindFirst(name.substr(0, 79), 0x27, attributes);
}

}  // namespace

ClockTime ReadClock() {
    pc::Registers r = doscall::Call(0x2C00);
    return {r.ch(), r.cl(), r.dh(), r.dl()};
}

void ReadDropFile() {
    PStr name = DropFileName();
    uint16_t error = BoardDirProblem.empty() ? SearchError(name) : pc::doserr::kPathNotFound;
    if (error) return LogUnread("drop file", "HRBDOOR.DA", error, SessionInfo::kSize);
    SetShareMode(true, false);
    if (!ReadRecord(name, 0, Session.bytes().data(), SessionInfo::kSize, &error))
        return LogUnread("drop file", "HRBDOOR.DA", error, SessionInfo::kSize);
    TakeSession();
}

void TakeSession() {
    AnsiMode = Session.AnsiFlag();
    LocalMode = Session.LocalFlag();
    MinuteAllowance = Session.TimeLeft();
    TimeLimitActive = true;
    StartTime = ReadClock();
    DropFileFound = true;
}

void ReadBoardConfig() {
    PStr name = ConfigFileName();
    uint16_t error = BoardDirProblem.empty() ? SearchError(name) : pc::doserr::kPathNotFound;
    if (error) return LogUnread("board configuration", "HARBORS.CF", error, BoardConfig::kSize);
    SetShareMode(true, false);
    if (!ReadRecord(name, 0, Config.bytes().data(), BoardConfig::kSize, &error))
        return LogUnread("board configuration", "HARBORS.CF", error, BoardConfig::kSize);
    ConfigFound = true;
}

void LoadConference(uint8_t number) {
    if (number > 200) return;
    SetShareMode(true, false);
    // Conferences 0 and 1 share the first record.
    uint32_t index = number > 1 ? number - 1u : 0u;
    if (ReadRecord(BoardDir + "CONFER.CFG", index, Conference.bytes().data(),
                   ConferenceRecord::kSize)) {
        PStr dir = Conference.Directory();
        if (!dir.empty() && Conference.HasMessageBase()) {
            MessageBaseDir = dir + "MSGBASE\\";
            return;
        }
    }
    MessageBaseDir = "NODIR";
}

bool ReadBoardStats(BoardStats& stats) {
    SetShareMode(true, false);
    return ReadRecord(BoardDir + "BBS.DAT", 0, stats.bytes().data(), BoardStats::kSize);
}
