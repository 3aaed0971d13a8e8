// Bringing the door up and taking it down: the door-wide flags, DoorStart, the exit handler
// and the start-up failure report.
#pragma once

#include <cstdint>
#include <string_view>

#include "pc/pstring.h"

// The door-wide flags.
extern bool DropFileFound;    // the drop file was read into Session
extern bool ConfigFound;      // the board configuration was read into Config
extern bool TimeLimitActive;  // the time left is enforced and written back
extern bool AnsiMode;         // colour sequences are sent and colour codes produce them
extern bool LocalMode;        // no caller port: output to the local screen only
extern bool CarrierChecking;  // every output and wait tests the carrier
extern bool QuietMode;        // bells are not sounded locally
inline constexpr bool kRuntimeErrorReportOn = true;

enum class DriverKind : uint8_t { kUart, kFossil };
extern DriverKind CallerDriver;
extern uint8_t StartAttribute;
extern uint16_t StartVideoMode;

// Called once by the door's main routine after every unit has started.
void DoorStart();
// The first exit procedure: writes the board's files back and restores the local screen.
void DoorExitHandler();
// Opens the caller's port in remote mode; called only by DoorStart.
void OpenCallerPort();
// Runs a command line through the command interpreter with the door swapped out and the
// caller's port released; the launcher's result. An empty command starts an interactive
// interpreter, whose result is dropped (0).
int16_t RunChild(std::string_view command);
// The two halves around a child program.
void PortRelease();
void PortReclaim();
// Reports a start-up failure on the local screen and ends with code as the error level.
[[noreturn]] void FatalStartError(uint8_t code, std::string_view message);

// The unit's initial state (start-up, and tests that start a door again).
void DoorCoreInit();
