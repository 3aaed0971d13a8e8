// The call log: one line for each call, appended to a text file of the board's when the door
// ends.
#pragma once

#include "pc/pstring.h"

// The log's file: a name alone is in the board's directory; empty, no log is kept. The door
// sets it before DoorStart, so that a call that fails to start is logged too.
extern PStr CallLogName;
// What the caller chose, as the door names it ("-" while nothing is chosen).
extern PStr CallLogChoice;
// Set once the command line has been taken: the help screen and a command-line error end the
// program before any call, and leave no line.
extern bool CallBegun;

// Appends the call's line: date and time of its start, node, level, length, the choice and
// the caller's name, as
//   2026-12-21 21:14:05 node=1 level=0 length=0:02:13 logon=normal caller=John Doe
// The file is opened as the board's files are, up to 21 attempts while another node has it.
void WriteCallLog(uint16_t level);

void CallLogInit();
