// The logon chooser: the menu of logon types and the marker the caller moves.
#pragma once

#include <cstdint>

#include "io/key_input.h"

extern int16_t LogonMenuRow;
extern int16_t LogonMenuColumn;

void DrawLogonMenu();
// Up and Down move the marker's row, wrapping at both ends; true for Enter.
bool MoveLogonMarker(KeyCode key);
// The program's main routine.
void ChooserMain();
