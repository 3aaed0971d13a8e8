// The door's send-file command: a ZMODEM session for a path or a DOS wildcard mask, with the
// transfer window on the sysop's screen while it runs and ESC on the local keyboard to stop.
#pragma once

#include <cstdint>
#include <string_view>

#include "pc/pstring.h"
#include "transfer/zmodem.h"

extern ZmodemHandle CurrentSender;
extern PStr TransferTitle;
inline constexpr uint16_t TransferOptions = 0;
extern int32_t LastBytesSent;
extern double Throughput;

// True when a session ran and ended well; false in local mode, when the session could not
// be made, and when it ended with any failure (the codes stay in PortStatus).
bool SendFile(std::string_view name);
// The status hook of the session: draws, updates and takes away the transfer window.
void TransferWindow(ProtocolHandle h, bool starting, bool ending);
// A local ESC. Other local keys waiting are read and dropped.
bool EscPressed();
// The port's abort check while a file goes: a local ESC, or the caller gone while the door
// watches the carrier (a receiver that hung up would otherwise keep the sender in its
// time-outs for minutes).
bool TransferShouldStop();
// Minutes in three places, a colon and two digits of seconds.
PStr FormatMinSec(int32_t seconds);

void SendFileInit();
