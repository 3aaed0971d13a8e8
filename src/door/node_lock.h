// One door on a node at a time: the node's lock file, held open while the door runs.
#pragma once

#include <cstdint>

#include "pc/pstring.h"

// The level a door ends with when another door holds its node.
inline constexpr uint8_t kNodeBusyLevel = 98;

// HRBDOOR.LK<node> in the board's directory.
PStr NodeLockName();
// Takes the node for this door, or ends it with kNodeBusyLevel when another door has it.
// Called once the board's directory and the node are known, before the drop file is read.
void TakeNodeLock();

void NodeLockInit();
