// The utility unit: formatting and text helpers shared by the serial layer and the door.
#pragma once

#include <cstdint>

#include "pc/pstring.h"

// Four upper-case hexadecimal digits, most significant first.
pc::PString<4> HexWord(uint16_t value);
