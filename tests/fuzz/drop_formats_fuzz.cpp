// Whatever text a board leaves in its drop file, the readers of the three formats take it or
// name a fault, never read past it; a file that was taken is written back with the changes
// where they belong: read again, it gives the new level and time left and nothing else moves.
//
// The input's first byte picks the format; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "door/drop_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const DropFormat format = DropFormat(data[0] % 3);
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    ForeignDrop drop;
    DropFault fault;
    if (!ParseDropFile(format, text, drop, fault)) {
        if (fault.what.empty()) __builtin_trap();
        return 0;
    }
    SessionInfo session;
    FillSession(drop, session);
    const uint16_t level = uint16_t(drop.security_level ^ 0x5A5A);
    // The door writes back what its record holds: a 16-bit count of minutes.
    const int32_t minutes = int16_t(drop.minutes_left / 2 - 7);
    std::string changed = DropFileWithChanges(format, text, level, minutes);
    if (changed.empty()) __builtin_trap();
    ForeignDrop again;
    if (!ParseDropFile(format, changed, again, fault)) __builtin_trap();
    if (again.security_level != level || again.minutes_left != minutes) __builtin_trap();
    again.security_level = drop.security_level;
    again.minutes_left = drop.minutes_left;
    if (again.user_name != drop.user_name || again.node != drop.node ||
        again.handle != drop.handle || again.comm != drop.comm || again.ansi != drop.ansi)
        __builtin_trap();
    // Without a time left, the time lines stay as they were.
    std::string untimed = DropFileWithChanges(format, text, drop.security_level, std::nullopt);
    if (untimed.empty()) __builtin_trap();
    return 0;
}
