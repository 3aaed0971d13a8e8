// The logon chooser: the menu of logon types and the marker the caller moves.
#pragma once

#include <cstdint>

extern int16_t LogonMenuRow;
extern int16_t LogonMenuColumn;

void DrawLogonMenu();
// The program's main routine.
void ChooserMain();
