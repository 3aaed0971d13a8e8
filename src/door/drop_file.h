// The board's files: the drop file and the board configuration, read at start and written
// back at the end, and the conference and statistics files read for the text macros.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "door/records.h"
#include "pc/pstring.h"

extern SessionInfo Session;
extern BoardConfig Config;
extern ConferenceRecord Conference;
extern pc::PString<79> BoardDir;
extern pc::PString<79> MessageBaseDir;

struct ClockTime {
    uint16_t hour = 0, minute = 0, second = 0, hundredths = 0;
};
extern ClockTime StartTime;

inline constexpr uint16_t kBoardFileAttempts = 21;
// The pause between two attempts on the PC's clock: the 20 pauses of 21 attempts wait a
// second in all, as a board's own retries do, so that a board that holds its file for a
// moment (while it writes it) is waited for rather than taken for a missing file.
inline constexpr uint16_t kBoardFilePauseMs = 50;

// Runs open (which answers a DOS or I/O error, 0 once the file is open) up to 21 times, with
// the pause between two attempts; the answer of the last.
uint16_t TryBoardFileOpen(const std::function<uint16_t()>& open);

// The file-open mode for every later open: read/write access and the sharing mode.
void SetShareMode(bool others_read, bool others_write);
void FindBoardDir();
PStr DropFileName();
PStr ConfigFileName();
void ReadDropFile();
// The door's flags from the caller's record just read: ANSI, local mode, the minutes left.
void TakeSession();
// A drive letter of its own (from Z: down) for a directory too long for DOS's names, as
// "Z:\\"; empty when no letter is free.
PStr RedirectedDrive(std::string_view dir);
void ReadBoardConfig();
void LoadConference(uint8_t number);
// Record 0 of BBS.DAT; false when it could not be read.
bool ReadBoardStats(BoardStats& stats);
// True when a search for the name (cut to 79 characters) finds a file.
bool FileExists(std::string_view name);
ClockTime ReadClock();

void DropFileInit();
