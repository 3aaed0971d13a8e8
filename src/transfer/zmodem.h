// The ZMODEM sender: a polled state machine over the port operations. Each step looks at
// what the serial layer holds, does at most one step of the protocol and returns; the
// header reader keeps its place in the record when the input runs dry inside a header.
#pragma once

#include <cstdint>

#include "comm/port.h"
#include "comm/timer.h"
#include "transfer/transfer.h"

namespace zmodem {
// Frame types.
inline constexpr uint8_t kZrqinit = 0, kZrinit = 1, kZack = 3, kZfile = 4, kZskip = 5, kZnak = 6,
                         kZabort = 7, kZfin = 8, kZrpos = 9, kZdata = 10, kZeof = 11, kZcrc = 13,
                         kZchallenge = 14, kZcan = 16, kZcommand = 18;
inline constexpr uint8_t kZpad = '*';
inline constexpr uint8_t kZdle = 0x18;
inline constexpr uint8_t kCan = 0x18;
inline constexpr uint8_t kXon = 0x11, kXoff = 0x13;
// Frame-end letters of data subpackets.
inline constexpr uint8_t kZcrce = 'h', kZcrcg = 'i', kZcrcq = 'j', kZcrcw = 'k';
// ZRINIT capability bits of ZF0.
inline constexpr uint8_t kCanFc32 = 0x20, kEscCtl = 0x40;
inline constexpr uint16_t kBlockSize = 1024;
inline constexpr uint16_t kEncodeSize = 2048;
inline constexpr uint16_t kSmallestBlock = 256;
inline constexpr uint16_t kRoomMargin = 30;
inline constexpr uint16_t kDataRetries = 20;
inline constexpr uint16_t kDrainStatusTicks = 18;
// After ZFIN: how long a ZRINIT waits for the receiver's ZFIN before ZFIN goes again, and
// how many times it goes again at the most.
inline constexpr uint16_t kFinishAskTicks = 18;
inline constexpr uint8_t kFinishRepeats = 5;
}  // namespace zmodem

enum class SenderState : uint8_t {
    StartSession = 0,
    AwaitReceiverInit = 1,
    NextFile = 2,
    SendFileInfo = 3,
    AwaitFilePosition = 4,
    StartData = 5,
    ReadSubpacket = 6,
    TransmitSubpacket = 7,
    AwaitAck = 8,
    SendEof = 9,
    DrainOutput = 10,
    AwaitEofReply = 11,
    SendFinish = 12,
    AwaitFinishReply = 13,
    AbortCleanup = 14,
    EndSession = 15,
    Finished = 16,
};

struct ZmodemSender {
    TransferRecord* record = nullptr;  // first: a pointer to the sender is a protocol handle
    bool crc32Now = false;
    bool crc32Agreed = true;
    uint8_t attention[32] = {};
    uint8_t manageOption = 5;  // ZMNEW
    bool resumeOption = false;
    uint16_t finishTimeout = 364;
    bool escapeControls = false;
    SenderState state = SenderState::StartSession;
    uint8_t hunt = 0;
    EventTimer timer;
    uint16_t encodedLength = 0;
    bool lastBlock = false;
    uint8_t frameEnd = zmodem::kZcrcg;
    bool hexHalf = false;
    uint8_t hexValue = 0;
    bool zdlePending = false;
    bool flowCharSeen = false;
    uint8_t hexIndex = 0;
    uint8_t binIndex = 0;
    bool fileStarted = false;
    uint8_t canCount = 0;
    uint16_t savedStatus = 0;
    uint16_t windowCount = 0;
    bool timing = false;
    bool reduced = false;
    uint16_t goodCount = 0;
    uint8_t* dataBuffer = nullptr;
    uint16_t dataLength = 0;
    uint8_t* encodeBuffer = nullptr;
    uint8_t rxData[4] = {};
    uint8_t rxType = 0;
    uint8_t txData[4] = {};
    uint16_t rxBufferSize = 0;
    uint8_t lastSent = 0;
    // The CRC of the encoded subpacket and its kind, kept apart from the register that
    // headers use, since a header may go or come between encoding and sending.
    uint32_t subpacketCrc = 0;
    bool subpacketCrc32 = false;
    // State 5 keeps the retry count when AwaitAck sends the data again.
    bool keepRetries = false;
    // The last step found nothing to do: no header, no room, no drain.
    bool stepIdle = false;
    // After ZFIN: a ZRINIT came and waits for the receiver's ZFIN; the times ZFIN went again.
    bool finishAsked = false;
    uint8_t finishRepeats = 0;
    // Something came from the line in this session: a receiver is there (or noise that may
    // hide one), and a failure of the session tells it with the abort sequence.
    bool receiverHeard = false;
    // The abort sequence went out in this session.
    bool abortSent = false;
};

using ZmodemHandle = ZmodemSender*;

inline ProtocolHandle AsProtocol(ZmodemHandle z) {
    return &z->record;
}
inline ZmodemHandle AsSender(ProtocolHandle h) {
    return reinterpret_cast<ZmodemHandle>(h);
}

void ZmodemCreate(ZmodemHandle& sender, PortHandle port, uint16_t options);
void ZmodemDestroy(ZmodemHandle& sender);
// Runs a whole session over the file mask; PortStatus says how it ended.
void ZmodemSendFiles(ZmodemHandle sender);
void ZmodemPrepare(ZmodemHandle sender);
// 1 while waiting for the line, 0 when ready to go on at once, 2 when the session is over.
uint8_t ZmodemStep(ZmodemHandle sender);

// The pieces that the tests and the fuzz target drive on their own.
void ZmodemReadHeader(ZmodemHandle sender);
// The escaped form of b after the byte last put on the line; 1 or 2 bytes into out.
int ZmodemEscape(ZmodemHandle sender, uint8_t b, uint8_t out[2]);
