// The text drop files that other boards write for their doors (DOOR32.SYS, DOOR.SYS and
// DORINFOn.DEF), read as an alternative to the door's own binary drop file. Each is read
// into the same records the door's own file fills (SessionInfo, and the board fields of
// BoardConfig), and the fields the door changes go back into the file in its own format,
// every other line as the board wrote it.
//
// This part knows the formats only: reading the file and wiring the caller's line are the
// door's start (drop_file.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "door/records.h"

enum class DropFormat : uint8_t { kDoor32, kDoorSys, kDorInfo };

// The format a file's name says (door32.sys, door.sys, dorinfo.def, dorinfoN.def, without
// regard to case or the directory); empty for any other name.
std::optional<DropFormat> DropFormatOfName(std::string_view path);
// The format a --drop-format value names: door32, doorsys or dorinfo.
std::optional<DropFormat> DropFormatOfOption(std::string_view value);
std::string_view DropFormatName(DropFormat format);

// How the caller is connected, as the file says.
enum class DropComm : uint8_t { kLocal, kSerial, kTelnet };

// What a drop file carries, as far as it carries it. Every field the file lacks keeps the
// default given here.
struct ForeignDrop {
    DropFormat format = DropFormat::kDoor32;
    DropComm comm = DropComm::kLocal;
    // DOOR32.SYS: the inherited descriptor of the caller's line (socket or serial device).
    int handle = -1;
    // The COM port for a serial call without a handle (DOOR.SYS, DORINFO): 1..; 0 local.
    int com_port = 0;
    int32_t baud = 0;
    std::string board_name;
    std::string sysop_name;
    std::string user_name;
    std::string location;
    std::string phone;
    std::string last_date;
    std::string last_time;
    std::string birth_date;
    std::string comment;
    uint16_t security_level = 0;
    int32_t minutes_left = 0;
    bool ansi = false;
    int node = -1;  // -1: the file names no node
    uint16_t page_length = 24;
    uint16_t calls = 0;
    uint16_t uploads = 0;
    uint16_t downloads = 0;
    uint16_t messages_posted = 0;
    int32_t upload_bytes = 0;
    int32_t download_bytes = 0;
    int32_t download_bytes_per_day = 0;
    uint8_t conference = 0;
    bool fossil = false;  // DORINFO's FOSSIL line said -1
};

// Why a file was not taken: the line (1 up; 0 for the file as a whole) and what was wrong.
struct DropFault {
    size_t line = 0;
    std::string what;
};

// Reads a file's text. Lines end in CR LF or LF (a last line without an end counts);
// blanks at the ends of a line are not part of its value. False with the fault when the
// file is too short for the format or a field that must be a number is none.
bool ParseDropFile(DropFormat format, std::string_view text, ForeignDrop& drop, DropFault& fault);

// Fills the caller's record and the board's fields from what the file carries. The session
// starts from a blank record; the configuration keeps what it holds where the file says
// nothing (the board's own configuration, or blanks).
void FillSession(const ForeignDrop& drop, SessionInfo& session);
void FillBoardFields(const ForeignDrop& drop, BoardConfig& config);

// The file's text with the security level and the time left (DOOR.SYS: also its seconds)
// put in place of what the board wrote; every other byte as it was. Without minutes the time
// left stays as the board wrote it. Empty when the text no longer has the lines.
std::string DropFileWithChanges(DropFormat format, std::string_view text, uint16_t security_level,
                                std::optional<int32_t> minutes_left);
