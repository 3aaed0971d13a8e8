// The protocol-independent half of sending files: the transfer record with its counters,
// timers and hooks, the default hooks (a DOS wildcard search, an 8 KB read-ahead over the
// open file), the getters and estimates of a progress display, the file CRC a receiver may
// ask for, and the date and number formats of a file's information.
#pragma once

#include <cstdint>

#include "comm/port.h"
#include "comm/timer.h"
#include "pc/memory.h"
#include "pc/pstring.h"

struct TransferRecord;
using PStr79 = pc::PString<79>;

// A protocol handle: a pointer to a protocol's own record, whose first field is the pointer
// to its TransferRecord. Every operation here works on the record it leads to.
using ProtocolHandle = TransferRecord**;

using TransferStatusProc = void (*)(ProtocolHandle, bool starting, bool ending);
using TransferNextFileProc = bool (*)(ProtocolHandle, PStr79& name);
using TransferLogProc = void (*)(ProtocolHandle, uint8_t code);
using TransferIdleProc = void (*)(ProtocolHandle);
using TransferOpenProc = void (*)(ProtocolHandle);
using TransferReadProc = bool (*)(ProtocolHandle, uint8_t* buffer, uint16_t& length);

inline constexpr uint16_t kDiskBufferSize = 8192;

// The state of a mask search: DOS's long-name search handle, and what the last find gave.
struct TransferSearchRec {
    uint16_t handle = 0;
    bool open = false;
    uint8_t attribute = 0;
    uint32_t dateTime = 0;  // DOS packed: date in the high word
    int32_t size = 0;
    PStr name;
};

struct TransferRecord {
    PortHandle port = nullptr;
    int32_t fileSize = 0;
    uint32_t fileDate = 0;  // DOS packed: date in the high word, time in the low word
    TransferStatusProc StatusHook = nullptr;
    uint32_t crcRegister = 0;
    uint16_t handshakeTimeout = 182;
    uint16_t handshakeRetries = 10;
    uint16_t blockSize = 128;
    uint16_t options = 0;  // transfer_option bits
    uint16_t dataTimeout = 1092;
    int32_t startOffset = 0;
    PStr79 fileName;
    TransferNextFileProc NextFileHook = nullptr;
    TransferSearchRec searchRec;
    PStr79 fileMask;
    bool firstSearch = true;
    TransferLogProc LogHook = nullptr;
    TransferIdleProc IdleHook = nullptr;
    int32_t bytesRemaining = 0;
    int32_t bytesTransferred = 0;
    uint16_t retryCount = 0;
    uint16_t totalErrors = 0;
    EventTimer elapsedTimer;
    int32_t elapsedTicks = 0;
    uint8_t statusNesting = 0;
    uint16_t cps = 0;
    uint16_t blockOverhead = 0;
    uint16_t turnaround = 0;
    EventTimer statusTimer;
    bool statusDue = false;
    uint16_t statusInterval = 91;
    TransferOpenProc OpenSendHook = nullptr;
    TransferReadProc ReadBlockHook = nullptr;
    uint16_t file = 0xFFFF;  // the DOS handle of the open file
    uint8_t* diskBuffer = nullptr;
    uint32_t bufStart = 0;
    uint32_t bufEnd = 0;
    uint32_t lastReadPos = 0;
    uint32_t filePos = 0;
    uint32_t eofPos = 0;
    bool eofSeen = false;
    bool fileOpen = false;
    uint8_t savedFileMode = 0;
    // The last name the mask search found, whole, and whether fileName's 79 characters cut
    // it: the cut name is not the file found (and may be another one), so it is not opened.
    PStr wholeName;
    bool nameCut = false;
};

// Read access, deny none: a file being sent stays open to the board meanwhile.
inline constexpr uint8_t TransferFileMode = 0x40;
// Hours by which local time is ahead of UTC where the environment names no time zone (TZ).
extern int32_t TimeZoneHours;

// Log codes of a file's events.
namespace transfer_log {
inline constexpr uint8_t kOpening = 4;
inline constexpr uint8_t kSent = 5;
inline constexpr uint8_t kFailed = 6;
inline constexpr uint8_t kSkipped = 7;
// A file of the batch could not be opened (PortStatus holds the reason) and is left out; the
// receiver has heard nothing of it, and the batch goes on.
inline constexpr uint8_t kNotOpened = 8;
}  // namespace transfer_log

// The options word of a transfer; the protocol engine reads the bits above these.
namespace transfer_option {
inline constexpr uint16_t kNameWithDirectory = 0x0001;  // the file name goes with its directory
}  // namespace transfer_option

namespace transfer_status {
inline constexpr uint16_t kAborted = 9902;
inline constexpr uint16_t kPathNotFound = 9905;
inline constexpr uint16_t kNoFiles = 9906;
inline constexpr uint16_t kBadHeader = 9915;
inline constexpr uint16_t kNoFileMask = 9916;
inline constexpr uint16_t kSkipped = 9930;
inline constexpr uint16_t kNoReceiver = 9934;
// A binary header's reader met ZDLE and a frame-end letter: the subpacket ends here, with
// ZCRCE, ZCRCW, ZCRCQ or ZCRCG.
inline constexpr uint16_t kFrameEndCrcE = 9925;
inline constexpr uint16_t kFrameEndCrcW = 9926;
inline constexpr uint16_t kFrameEndCrcQ = 9927;
inline constexpr uint16_t kFrameEndCrcG = 9928;
inline constexpr uint16_t kHeaderReady = 9937;
inline constexpr uint16_t kWaiting = 9938;
inline constexpr uint16_t kBufferTooSmall = 19936;
}  // namespace transfer_status

void TransferCreate(TransferRecord*& record, PortHandle port, uint16_t options);
void TransferDestroy(TransferRecord*& record);
void SetStatusHook(ProtocolHandle h, TransferStatusProc hook);
void SetFileMask(ProtocolHandle h, std::string_view mask);
void TransferReset(ProtocolHandle h);

// StatusHook with the engine's in-progress codes hidden from it; PortStatus is kept.
void StatusCall(ProtocolHandle h, bool starting, bool ending);
void StatusBegin(ProtocolHandle h);
void StatusEnd(ProtocolHandle h);

pc::PString<64> TransferDisplayName(ProtocolHandle h);
int32_t TransferFileSize(ProtocolHandle h);
// What has left the transmit ring: the bytes handed to the port less those still buffered
// (their protocol overhead allowed for), never below 0.
int32_t TransferBytesSent(ProtocolHandle h);
int32_t TransferBytesLeft(ProtocolHandle h);
int32_t TransferElapsedTicks(ProtocolHandle h);
uint16_t TransferErrors(ProtocolHandle h);
int32_t TransferStartOffset(ProtocolHandle h);
int32_t TransferEstimateSecs(ProtocolHandle h, int32_t bytes);

// The default hooks.
bool NextMaskFile(ProtocolHandle h, PStr79& name);
// Opens fileName; a name the mask search had to cut is not opened (file not found).
void OpenForSend(ProtocolHandle h);
bool ReadForSend(ProtocolHandle h, uint8_t* buffer, uint16_t& length);
void CloseSent(ProtocolHandle h);

// The CRC-32 register over the file's first `limit` bytes (0: all of it), not complemented.
uint32_t FileCrc32(ProtocolHandle h, std::string_view name, uint32_t limit);
// Seconds since 1970-01-01 00:00 UTC of a DOS packed date (high word) and time (low word), a
// local time: of the zone that TZ names, with daylight time where its rule has it on that
// date, else TimeZoneHours ahead of UTC.
uint32_t DosTimeToUnix(uint32_t dos_date_time);
// Twelve octal digits, leading zeros kept.
pc::PString<12> OctalString(uint32_t value);

// The unit's start: the DOS areas that file calls use, and the day number of 1970-01-01.
void TransferInit();
