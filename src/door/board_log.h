// The board's log: the door's standard error, which a board keeps for every node. One line
// for each problem that the door's own texts do not explain (a file it could not read or
// write, a port it could not open, a batch file that did not run), naming what and where.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The unit's start: the buffer its DOS names and their host names pass through.
void BoardLogInit();
// Writes "speedgate: " (the program's own name), the text and a line end to standard error,
// through the runtime's log, which keeps the lines for the end while the console draws on
// the same terminal.
void BoardLog(std::string_view text);
// The same for a text the door has just shown on the local screen through the standard
// output: headless, the standard output's copy on the log is already its line; on a terminal
// the log gets one too, so that every failure and every ending but a plain selection leaves a
// line on the log whatever the console is.
void BoardLogUnlessShown(std::string_view text);
// A DOS file name as the host names the file, for a line of the log or a note of the
// console's own, which a sysop pastes into a shell: the host path that the PC maps it to, or
// the name as it is where the PC maps it to none.
std::string HostName(std::string_view dos_name);
// A DOS error code in words, for a log line.
std::string DosErrorText(uint16_t code);
