// The PC's own service for its serial lines, on the multiplex interrupt as a resident
// program's would be: INT 2Fh with AH = kLineService, AL = the function, DX = the port
// (0 = COM1, as INT 14h numbers them). Where nothing serves it, as on a plain DOS machine,
// the call returns with AL unchanged and changes nothing.
#pragma once

#include <cstdint>

namespace pc::line_service {

inline constexpr uint8_t kLineService = 0xD5;

// AL: answers AL = kPresent when the service is there.
inline constexpr uint8_t kQuery = 0x00;
inline constexpr uint8_t kPresent = 0xFF;
// AL: a file transfer starts on the port (kTransferStarts) or has ended (kTransferEnds). The
// line hears of it after the bytes the program sent before the call, and while the transfer
// runs passes the bytes untouched both ways (no terminal profile). Answers AL = kPresent.
inline constexpr uint8_t kTransferStarts = 0x01;
inline constexpr uint8_t kTransferEnds = 0x02;

}  // namespace pc::line_service
