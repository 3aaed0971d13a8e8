// The switches every door built on the kit accepts.
#pragma once

#include <cstdint>

extern uint8_t FirstParameter;  // parameters before this one belong to the door itself
extern uint8_t NodeNumber;
extern bool NodeSwitchGiven;  // -N was on the command line

// Pass 1 (-? -D -N -Q), the board's files, pass 2 (-A -C -L -T -I).
void ParseCommandLine();
[[noreturn]] void ShowSwitchHelp();

void CommandLineInit();
