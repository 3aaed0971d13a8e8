// The board's log: the door's standard error, which a board keeps for every node. One line
// for each problem that the door's own texts do not explain (a file it could not read or
// write, a port it could not open, a batch file that did not run), naming what and where.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Writes "speedgate: " (the program's own name), the text and a line end to standard error,
// through the runtime's log, which keeps the lines for the end while the console draws on
// the same terminal.
void BoardLog(std::string_view text);
// A DOS error code in words, for a log line.
std::string DosErrorText(uint16_t code);
