#include "transfer/zmodem.h"

#include <array>
#include <cctype>
#include <cstring>
#include <new>

#include "comm/port_ops.h"
#include "comm/utility.h"
#include "io/output.h"

using namespace zmodem;

namespace {

using S = SenderState;
namespace ts = transfer_status;

constexpr char kHexDigits[] = "0123456789abcdef";
// A step takes at most this many characters from the receive ring, so that a receiver
// that floods the line with noise cannot hold a step (and the local ESC) for ever.
constexpr int kMostCharsPerStep = 4096;

TransferRecord& Rec(ZmodemHandle z) {
    return *z->record;
}
PortHandle Port(ZmodemHandle z) {
    return z->record->port;
}

uint32_t RxPosition(ZmodemHandle z) {
    return uint32_t(z->rxData[0]) | uint32_t(z->rxData[1]) << 8 | uint32_t(z->rxData[2]) << 16 |
           uint32_t(z->rxData[3]) << 24;
}

void SetTxPosition(ZmodemHandle z, uint32_t pos) {
    for (int i = 0; i < 4; ++i) z->txData[i] = uint8_t(pos >> (8 * i));
}

uint32_t CrcAdd(bool crc32, uint8_t b, uint32_t crc) {
    return crc32 ? Crc32Update(b, crc) : Crc16Update(b, uint16_t(crc));
}

// --- Sending ------------------------------------------------------------------------------

void SendEscaped(ZmodemHandle z, uint8_t b) {
    uint8_t out[2];
    int n = ZmodemEscape(z, b, out);
    for (int i = 0; i < n; ++i) PortPutChar(Port(z), out[i]);
}

// The CRC's bytes as they go: CRC-16 high byte first (after the two zero bytes that finish
// it), CRC-32 complemented and lowest byte first.
int CrcTrailer(bool crc32, uint32_t crc, uint8_t out[4]) {
    if (crc32) {
        crc = ~crc;
        for (int i = 0; i < 4; ++i) out[i] = uint8_t(crc >> (8 * i));
        return 4;
    }
    uint16_t c = Crc16Update(0, Crc16Update(0, uint16_t(crc)));
    out[0] = uint8_t(c >> 8);
    out[1] = uint8_t(c);
    return 2;
}

void PutHexByte(std::string& s, uint8_t b) {
    s += kHexDigits[b >> 4];
    s += kHexDigits[b & 15];
}

void SendHexHeader(ZmodemHandle z, uint8_t type) {
    TransferRecord& t = Rec(z);
    bool saved = z->crc32Now;
    z->crc32Now = false;
    std::string s =
        "**\x18"
        "B";
    uint16_t crc = Crc16Update(type, 0);
    PutHexByte(s, type);
    for (uint8_t b : z->txData) {
        crc = Crc16Update(b, crc);
        PutHexByte(s, b);
    }
    crc = Crc16Update(0, Crc16Update(0, crc));
    t.crcRegister = crc;
    PutHexByte(s, uint8_t(crc >> 8));
    PutHexByte(s, uint8_t(crc));
    s += '\r';
    s += char(0x8A);
    if (type != kZfin && type != kZack) s += char(kXon);
    PortPutString(Port(z), s);
    z->crc32Now = saved;
}

void SendBinaryHeader(ZmodemHandle z, uint8_t type) {
    TransferRecord& t = Rec(z);
    z->crc32Now = z->crc32Agreed;
    PortPutChar(Port(z), kZpad);
    PortPutChar(Port(z), kZdle);
    PortPutChar(Port(z), z->crc32Now ? 'C' : 'A');
    z->lastSent = z->crc32Now ? 'C' : 'A';
    uint32_t crc = z->crc32Now ? 0xFFFFFFFFu : 0;
    crc = CrcAdd(z->crc32Now, type, crc);
    SendEscaped(z, type);
    for (uint8_t b : z->txData) {
        crc = CrcAdd(z->crc32Now, b, crc);
        SendEscaped(z, b);
    }
    t.crcRegister = crc;
    uint8_t trailer[4];
    int n = CrcTrailer(z->crc32Now, crc, trailer);
    for (int i = 0; i < n; ++i) SendEscaped(z, trailer[i]);
}

void EncodeSubpacket(ZmodemHandle z, const uint8_t* data, uint16_t n) {
    z->crc32Now = z->crc32Agreed;
    z->subpacketCrc32 = z->crc32Now;
    uint32_t crc = z->crc32Now ? 0xFFFFFFFFu : 0;
    uint16_t len = 0;
    for (uint16_t i = 0; i < n; ++i) {
        crc = CrcAdd(z->subpacketCrc32, data[i], crc);
        len = uint16_t(len + ZmodemEscape(z, data[i], z->encodeBuffer + len));
    }
    z->subpacketCrc = crc;
    Rec(z).crcRegister = crc;
    z->encodedLength = len;
}

void SendSubpacket(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    PortHandle p = Port(z);
    if (z->encodedLength) {
        uint16_t written = 0;
        PortPutBlock(p, z->encodeBuffer, z->encodedLength, written);
    }
    uint32_t crc = CrcAdd(z->subpacketCrc32, z->frameEnd, z->subpacketCrc);
    PortPutChar(p, kZdle);
    PortPutChar(p, z->frameEnd);
    z->lastSent = z->frameEnd;
    uint8_t trailer[4];
    int n = CrcTrailer(z->subpacketCrc32, crc, trailer);
    for (int i = 0; i < n; ++i) SendEscaped(z, trailer[i]);
    if (z->frameEnd == kZcrcw) PortPutChar(p, kXon);
    t.filePos += z->dataLength;
    t.bytesTransferred += z->dataLength;
    t.bytesRemaining -= z->dataLength;
    t.statusDue = true;
}

void SendAttention(ZmodemHandle z) {
    for (uint8_t c : z->attention) {
        if (c == 0) break;
        if (c == 0xDD)
            PortSendBreak(Port(z));
        else if (c == 0xDE)
            DelayTicks(18);
        else
            PortPutChar(Port(z), c);
        if (PortStatus != 0) break;
    }
}

void SendAbortSequence(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    int32_t n = PortOutUsed(Port(z));
    // What never left the transmit ring was not sent.
    if (n > t.blockSize) t.bytesTransferred -= n - (n / t.blockSize) * t.blockOverhead;
    PortFlushOut(Port(z));
    PortPutString(Port(z), "\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b");
    PortDrainOut(Port(z), 1);
    PortStatus = ts::kAborted;
    z->abortSent = true;
}

// The file's information: name, NUL, size, and the date when it has one, NUL.
void BuildFileInfo(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    std::memset(z->dataBuffer, 0, kBlockSize);
    std::string name(std::string_view(t.fileName));
    for (char& c : name) c = char(std::toupper(uint8_t(c)));
    if (!(t.options & transfer_option::kNameWithDirectory)) {
        size_t cut = name.find_last_of(":\\/");
        if (cut != std::string::npos) name.erase(0, cut + 1);
    }
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c == '\\') c = '/';
    }
    std::string info = name;
    info += '\0';
    info += std::to_string(t.fileSize);
    if (t.fileDate != 0) {
        info += ' ';
        info += std::string_view(OctalString(DosTimeToUnix(t.fileDate)));
    }
    info += '\0';
    if (info.size() > kBlockSize) info.resize(kBlockSize);
    std::memcpy(z->dataBuffer, info.data(), info.size());
    z->dataLength = uint16_t(info.size());
}

void Reposition(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    t.filePos = RxPosition(z);
    t.bytesTransferred = int32_t(t.filePos);
    t.bytesRemaining = t.fileSize - int32_t(t.filePos);
}

void Halve(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    if (t.blockSize > kSmallestBlock) t.blockSize = uint16_t(t.blockSize / 2);
    z->reduced = true;
    z->goodCount = 0;
}

// What is still on its way goes, for the data again from the receiver's position. The flush
// cuts the output anywhere, between a ZDLE and the byte it escapes too, and a receiver that
// hunts for the next header takes the byte after a ZDLE with it: the ZDATA header's only ZPAD.
// It would miss the header and wait out its time-out. One ZPAD more ends such an escape, and
// a receiver takes a ZPAD too many as the start of the header.
void FlushForRestart(ZmodemHandle z) {
    PortFlushOut(Port(z));
    PortPutChar(Port(z), kZpad);
}

void Retry(ZmodemHandle z) {
    ++Rec(z).retryCount;
    ++Rec(z).totalErrors;
}

// --- Receiving ----------------------------------------------------------------------------

// One character outside a header's bytes: XON and XOFF are dropped, the rest is taken as 7
// bits, and five CANs in a row are the receiver's abort. False when nothing came.
bool PlainRead(ZmodemHandle z, uint8_t& c) {
    PortHandle p = Port(z);
    for (;;) {
        PortGetChar(p, c);
        if (PortStatus == port_status::kNoCharacter) return false;
        if (c != kXon && c != kXoff) break;
        if (!PortCharReady(p)) {
            PortStatus = port_status::kNoCharacter;
            return false;
        }
    }
    c &= 0x7F;
    if (c == kCan) {
        if (++z->canCount >= 5) PortReportError(p, ts::kAborted);
    } else {
        z->canCount = 0;
    }
    return true;
}

uint8_t HexDigit(ZmodemHandle z) {
    uint8_t c = 0;
    PortGetChar(Port(z), c);
    if (c == kCan) {
        if (++z->canCount >= 5) PortReportError(Port(z), ts::kAborted);
    } else {
        z->canCount = 0;
    }
    const char* at = std::strchr(kHexDigits, c);
    return c != 0 && at ? uint8_t(at - kHexDigits) : 0;
}

void HeaderByte(ZmodemHandle z, uint8_t index, uint8_t b) {
    if (index == 0)
        z->rxType = b;
    else if (index <= 4)
        z->rxData[index - 1] = b;
}

void HeaderChecked(ZmodemHandle z, bool good) {
    if (good) {
        z->hunt = 6;
        return;
    }
    PortReportError(Port(z), uint16_t(port_status::kReported + ts::kBadHeader));
    ++Rec(z).totalErrors;
    z->hunt = 0;
}

bool HexReader(ZmodemHandle z) {
    PortHandle p = Port(z);
    if (!PortCharReady(p)) return false;
    if (!z->hexHalf) {
        z->hexValue = uint8_t(HexDigit(z) << 4);
        if (PortStatus == ts::kAborted) return false;
        if (!PortCharReady(p)) {
            z->hexHalf = true;
            return false;
        }
    }
    z->hexHalf = false;
    z->hexValue = uint8_t(z->hexValue + HexDigit(z));
    if (PortStatus == ts::kAborted) return false;
    TransferRecord& t = Rec(z);
    uint8_t b = z->hexValue;
    if (z->hexIndex == 0) t.crcRegister = 0;
    z->crc32Now = false;
    t.crcRegister = Crc16Update(b, uint16_t(t.crcRegister));
    HeaderByte(z, z->hexIndex, b);
    bool done = false;
    if (z->hexIndex == 6) {
        HeaderChecked(z, Crc16Update(0, Crc16Update(0, uint16_t(t.crcRegister))) == 0);
        done = z->hunt == 6;
    }
    ++z->hexIndex;
    return done;
}

uint8_t ZdleRead(ZmodemHandle z) {
    PortHandle p = Port(z);
    z->flowCharSeen = false;
    uint8_t c = 0;
    if (!z->zdlePending) {
        PortGetChar(p, c);
        if (c == kXon || c == kXoff || c == (kXon | 0x80) || c == (kXoff | 0x80)) {
            z->flowCharSeen = true;
            return 0;
        }
        if (c != kZdle) {
            z->canCount = 0;
            return c;
        }
        if (++z->canCount > 5) {
            PortReportError(p, ts::kAborted);
            return 0;
        }
    }
    if (!PortCharReady(p)) {
        z->zdlePending = true;
        return 0;
    }
    z->zdlePending = false;
    PortGetChar(p, c);
    if (c == kCan) {
        if (++z->canCount == 5) PortReportError(p, ts::kAborted);
        return c;
    }
    z->canCount = 0;
    switch (c) {
        case kZcrce:
            PortStatus = ts::kFrameEndCrcE;
            return c;
        case kZcrcg:
            PortStatus = ts::kFrameEndCrcG;
            return c;
        case kZcrcq:
            PortStatus = ts::kFrameEndCrcQ;
            return c;
        case kZcrcw:
            PortStatus = ts::kFrameEndCrcW;
            return c;
        case 'l':
            return 0x7F;
        case 'm':
            return 0xFF;
        default:
            return uint8_t(c ^ 0x40);
    }
}

bool BinaryReader(ZmodemHandle z, bool crc32) {
    if (!PortCharReady(Port(z))) return false;
    uint8_t b = ZdleRead(z);
    if (z->zdlePending || z->flowCharSeen || PortStatus == ts::kAborted) return false;
    TransferRecord& t = Rec(z);
    if (z->binIndex == 0) {
        z->crc32Now = crc32;
        t.crcRegister = crc32 ? 0xFFFFFFFFu : 0;
    }
    t.crcRegister = CrcAdd(z->crc32Now, b, t.crcRegister);
    HeaderByte(z, z->binIndex, b);
    bool done = false;
    if (!z->crc32Now && z->binIndex == 6) {
        HeaderChecked(z, Crc16Update(0, Crc16Update(0, uint16_t(t.crcRegister))) == 0);
        done = z->hunt == 6;
    } else if (z->crc32Now && z->binIndex == 8) {
        HeaderChecked(z, t.crcRegister == 0xDEBB20E3u);
        done = z->hunt == 6;
    }
    ++z->binIndex;
    return done;
}

bool IsWaitingState(S s) {
    return s == S::AwaitReceiverInit || s == S::AwaitFilePosition || s == S::TransmitSubpacket ||
           s == S::AwaitAck || s == S::AwaitEofReply || s == S::AwaitFinishReply;
}

// --- The states ---------------------------------------------------------------------------

void StartTimer(ZmodemHandle z, int32_t ticks) {
    TimerStart(z->timer, ticks);
}

void AwaitReceiverInit(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    if (PortStatus == ts::kHeaderReady) {
        switch (z->rxType) {
            case kZrinit:
                z->rxBufferSize = uint16_t(z->rxData[0] | z->rxData[1] << 8);
                z->crc32Agreed = (z->rxData[3] & kCanFc32) != 0;
                z->escapeControls = (z->rxData[3] & kEscCtl) != 0;
                z->state = S::NextFile;
                break;
            case kZchallenge:
                std::memcpy(z->txData, z->rxData, 4);
                SendHexHeader(z, kZack);
                break;
            case kZrqinit:
                break;
            default:  // ZCOMMAND among them: this sender runs nothing a receiver asks for
                SendHexHeader(z, kZnak);
                break;
        }
    } else if (PortStatus == ts::kBadHeader || PortStatus == port_status::kTimedOut) {
        Retry(z);
        if (t.retryCount > t.handshakeRetries) {
            PortReportError(t.port, ts::kNoReceiver);
            z->state = S::AbortCleanup;
        } else {
            SendHexHeader(z, kZrqinit);
            StartTimer(z, t.handshakeTimeout);
        }
    }
}

void NextFile(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    ProtocolHandle h = AsProtocol(z);
    PStr79 name;
    if (!t.NextFileHook(h, name)) {
        z->state = S::SendFinish;
        return;
    }
    t.fileName = UpcaseString(PStr(name)).view().substr(0, 79);
    if (t.LogHook) t.LogHook(h, transfer_log::kOpening);
    t.OpenSendHook(h);
    if (PortStatus != 0) {
        // A file that cannot be opened (a name too long for the search to hand over whole,
        // a file gone or not readable since the search) has not been offered to the receiver:
        // it is left out, said with the reason, and the batch goes on with the next. Only the
        // files that open count as taken from the mask.
        if (t.LogHook) t.LogHook(h, transfer_log::kNotOpened);
        PortStatus = 0;
        return;
    }
    z->fileStarted = true;
    TimerStart(t.elapsedTimer, 0);
    z->timing = true;
    BuildFileInfo(z);
    t.bytesRemaining = t.fileSize;
    t.bytesTransferred = 0;
    t.statusDue = true;
    z->state = S::SendFileInfo;
}

// The ZFILE header with its options and the file's information behind it, first or again.
// The information is not file data: it moves no position and counts no bytes.
void SendFileFrame(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    std::memset(z->txData, 0, 4);
    z->txData[2] = z->manageOption;
    z->txData[3] = z->resumeOption ? 3 : 0;
    SendBinaryHeader(z, kZfile);
    z->frameEnd = kZcrcw;
    EncodeSubpacket(z, z->dataBuffer, z->dataLength);
    uint16_t length = z->dataLength;
    uint32_t pos = t.filePos;
    SendSubpacket(z);
    t.filePos = pos;
    z->dataLength = length;
    t.bytesTransferred = 0;
    t.bytesRemaining = 0;
}

void SendFileInfo(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    SendFileFrame(z);
    t.retryCount = 0;
    StartTimer(z, t.handshakeTimeout);
    z->state = S::AwaitFilePosition;
    z->hunt = 0;
}

void AwaitFilePosition(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    ProtocolHandle h = AsProtocol(z);
    if (PortStatus == ts::kHeaderReady) {
        switch (z->rxType) {
            case kZrpos:
                Reposition(z);
                t.startOffset = int32_t(t.filePos);
                z->state = S::StartData;
                break;
            case kZskip:
                PortStatus = ts::kSkipped;
                StatusCall(h, false, false);
                PortStatus = 0;
                CloseSent(h);
                if (t.LogHook) t.LogHook(h, transfer_log::kSkipped);
                z->state = S::NextFile;
                break;
            case kZcrc: {
                uint32_t crc = FileCrc32(h, t.fileName, 0);
                if (PortStatus != 0) {
                    z->state = S::AbortCleanup;
                    break;
                }
                SetTxPosition(z, crc);
                SendHexHeader(z, kZcrc);
                break;
            }
            default:
                break;
        }
    } else if (PortStatus == ts::kBadHeader || PortStatus == port_status::kTimedOut) {
        Retry(z);
        if (t.retryCount > t.handshakeRetries) {
            PortReportError(t.port, port_status::kTimedOut);
            z->state = S::AbortCleanup;
        } else {
            SendFileFrame(z);
            StartTimer(z, t.handshakeTimeout);
        }
    }
}

void StartData(ZmodemHandle z, bool keep_retries) {
    TransferRecord& t = Rec(z);
    z->windowCount = 0;
    if (!keep_retries) t.retryCount = 0;
    SetTxPosition(z, t.filePos);
    SendBinaryHeader(z, kZdata);
    z->state = S::ReadSubpacket;
}

void ReadSubpacket(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    if (z->reduced && ++z->goodCount > 4) {
        z->reduced = false;
        if (t.blockSize < kBlockSize) t.blockSize = kBlockSize;
    }
    z->dataLength = t.blockSize;
    z->lastBlock = t.ReadBlockHook(AsProtocol(z), z->dataBuffer, z->dataLength);
    // A file that cannot be read any more ends the session as an abort: the receiver gets
    // the abort sequence and the sysop 9902, as for a file that would not open.
    if (PortStatus != 0) {
        SendAbortSequence(z);
        z->state = S::AbortCleanup;
        return;
    }
    if (z->rxBufferSize != 0) z->windowCount = uint16_t(z->windowCount + z->dataLength);
    if (z->lastBlock)
        z->frameEnd = kZcrce;
    else if (z->rxBufferSize != 0 && z->windowCount >= z->rxBufferSize)
        z->frameEnd = kZcrcw;
    else
        z->frameEnd = kZcrcg;
    EncodeSubpacket(z, z->dataBuffer, z->dataLength);
    z->state = S::TransmitSubpacket;
    StartTimer(z, t.dataTimeout);
    t.retryCount = 0;
}

void TransmitSubpacket(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    if (PortStatus == ts::kWaiting) {
        if (PortOutFree(t.port) <= z->encodedLength + kRoomMargin) {
            z->stepIdle = true;
            return;
        }
        SendSubpacket(z);
        if (z->lastBlock) {
            z->state = S::SendEof;
            t.retryCount = 0;
        } else if (z->frameEnd == kZcrcw) {
            z->state = S::AwaitAck;
            StartTimer(z, t.dataTimeout);
        } else {
            z->state = S::ReadSubpacket;
        }
        t.statusDue = true;
        z->stepIdle = false;
    } else if (PortStatus == ts::kHeaderReady) {
        switch (z->rxType) {
            case kZcan:
            case kZabort:
                PortReportError(t.port, ts::kAborted);
                z->state = S::AbortCleanup;
                break;
            case kZrpos:
                ++t.totalErrors;
                Reposition(z);
                Halve(z);
                FlushForRestart(z);
                z->state = S::StartData;
                break;
            case kZack:
            case kZskip:
            case kZrinit:
                break;
            default:
                SendBinaryHeader(z, kZnak);
                break;
        }
    } else if (PortStatus == ts::kBadHeader) {
        SendBinaryHeader(z, kZnak);
    } else if (PortStatus == port_status::kTimedOut) {
        PortReportError(t.port, port_status::kBufferFull);
        z->state = S::AbortCleanup;
    }
}

// ZCAN or ZABORT end the session; ZRPOS goes back; true when the frame was one of these.
bool CommonDataFrame(ZmodemHandle z, bool count_error) {
    TransferRecord& t = Rec(z);
    switch (z->rxType) {
        case kZcan:
        case kZabort:
            PortReportError(t.port, ts::kAborted);
            z->state = S::AbortCleanup;
            return true;
        case kZrpos:
            Reposition(z);
            if (count_error) ++t.totalErrors;
            Halve(z);
            FlushForRestart(z);
            z->state = S::StartData;
            return true;
        default:
            return false;
    }
}

void AwaitAck(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    if (PortStatus == ts::kHeaderReady) {
        if (CommonDataFrame(z, true)) return;
        if (z->rxType == kZack)
            z->state = S::StartData;
        else
            SendBinaryHeader(z, kZnak);
    } else if (PortStatus == ts::kBadHeader || PortStatus == port_status::kTimedOut) {
        Retry(z);
        if (t.retryCount > kDataRetries) {
            z->state = S::AbortCleanup;
        } else {
            // Without an answer the data goes again from where the receiver last was.
            z->state = S::StartData;
            z->keepRetries = true;
        }
    }
}

void SendEof(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    SetTxPosition(z, t.filePos);
    SendBinaryHeader(z, kZeof);
    StartTimer(z, t.dataTimeout);
    z->state = S::DrainOutput;
    TimerStart(t.statusTimer, kDrainStatusTicks);
}

void DrainOutput(ZmodemHandle z) {
    if (PortOutUsed(Port(z)) == 0) {
        z->state = S::AwaitEofReply;
        z->hunt = 0;
        StartTimer(z, z->finishTimeout);
    } else if (TimerExpired(z->timer)) {
        PortStatus = port_status::kTimedOut;
        z->state = S::AbortCleanup;
    } else {
        z->stepIdle = true;
    }
}

void AwaitEofReply(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    ProtocolHandle h = AsProtocol(z);
    if (PortStatus == ts::kHeaderReady) {
        if (CommonDataFrame(z, false)) return;
        switch (z->rxType) {
            case kZack:
                break;
            case kZskip:
            case kZrinit:
                CloseSent(h);
                PortStatus = 0;
                if (t.LogHook) t.LogHook(h, transfer_log::kSent);
                z->state = S::NextFile;
                break;
            default:
                SendBinaryHeader(z, kZnak);
                break;
        }
    } else if (PortStatus == ts::kBadHeader || PortStatus == port_status::kTimedOut) {
        Retry(z);
        if (t.retryCount > kDataRetries)
            z->state = S::AbortCleanup;
        else
            z->state = S::SendEof;
    }
}

void SendFinish(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    SetTxPosition(z, z->fileStarted ? t.filePos : 0);
    SendHexHeader(z, kZfin);
    StartTimer(z, z->finishTimeout);
    t.retryCount = 0;
    z->state = S::AwaitFinishReply;
    z->hunt = 0;
    z->finishAsked = false;
    z->finishRepeats = 0;
}

void AwaitFinishReply(ZmodemHandle z) {
    // A ZRINIT after ZFIN is not the answer; the receiver's ZFIN is, and a receiver that gets
    // no "OO" waits out its own time-out. It is one of two things. A receiver says ZRINIT
    // twice when the start string reached it before ZRQINIT, and the second may come after
    // ZFIN went out: the answer to ZFIN comes right behind it. A receiver that lost ZFIN to
    // a spoilt header says ZRINIT again to ask for what comes next, and waits for it. So a
    // ZRINIT starts a short wait for the answer, and ZFIN goes again when none came, a few
    // times at the most. A ZNAK says outright that ZFIN came spoilt: it goes again at once.
    if (PortStatus == ts::kHeaderReady && z->rxType == kZrinit) {
        if (z->finishRepeats < kFinishRepeats) {
            z->finishAsked = true;
            StartTimer(z, kFinishAskTicks);
        }
        return;
    }
    bool znak = PortStatus == ts::kHeaderReady && z->rxType == kZnak;
    if ((znak || (PortStatus == port_status::kTimedOut && z->finishAsked)) &&
        z->finishRepeats < kFinishRepeats) {
        TransferRecord& t = Rec(z);
        z->finishAsked = false;
        ++z->finishRepeats;
        SetTxPosition(z, z->fileStarted ? t.filePos : 0);
        SendHexHeader(z, kZfin);
        StartTimer(z, z->finishTimeout);
        z->hunt = 0;
        PortStatus = 0;
        return;
    }
    if (PortStatus == ts::kHeaderReady) {
        if (z->rxType == kZfin) {
            PortPutChar(Port(z), 'O');
            PortPutChar(Port(z), 'O');
        } else {
            PortStatus = 0;
        }
        z->state = S::EndSession;
    } else if (PortStatus == ts::kBadHeader || PortStatus == port_status::kTimedOut) {
        z->state = S::EndSession;
        PortStatus = 0;
    }
}

void AbortCleanup(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    ProtocolHandle h = AsProtocol(z);
    if (z->fileStarted) {
        CloseSent(h);
        if (t.LogHook) t.LogHook(h, transfer_log::kFailed);
    }
    z->state = S::EndSession;
    uint16_t kept = PortStatus;
    // A receiver that has answered is still running whatever ended the session here (a
    // time-out, CANs that line noise made, a stalled line): it is told, or it goes on sending
    // its headers at whoever reads the line next. The abort sequence is the last thing the
    // session puts on the line; what it still has to send is let go only without one.
    if (z->receiverHeard && !z->abortSent) SendAbortSequence(z);
    if (!z->abortSent) PortFlushOut(t.port);
    PortStatus = kept;
}

void EndSession(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    uint16_t kept = PortStatus;
    PortFlushIn(t.port);
    PortStatus = kept;
    StatusEnd(AsProtocol(z));
    t.port->ReportBaseOnly = false;
    z->state = S::Finished;
    if (PortStatus == 0 && !z->fileStarted) PortStatus = ts::kNoFiles;
    z->timing = false;
}

}  // namespace

namespace {

// The escaping rule for a byte when the receiver does not ask for every control character:
// ZDLE, DLE, XON and XOFF (with bit 7 or without) always; CR (either way) after "@", against
// the "@CR" a relay's command mode would take; nothing else. A table, as a subpacket asks it
// of every byte and the branches of the rule written out cost more than the CRC on data that
// looks random.
enum : uint8_t { kNever, kAlways, kAfterAt };
constexpr std::array<uint8_t, 256> MakeEscapeRules() {
    std::array<uint8_t, 256> rules{};
    for (uint8_t b : {0x10, 0x11, 0x13, 0x18}) rules[b] = rules[b | 0x80] = kAlways;
    rules[0x0D] = rules[0x8D] = kAfterAt;
    return rules;
}
constexpr std::array<uint8_t, 256> kEscapeRules = MakeEscapeRules();

}  // namespace

int ZmodemEscape(ZmodemHandle z, uint8_t b, uint8_t out[2]) {
    bool escape;
    if (z->escapeControls) {
        escape = (b & 0x60) == 0;
    } else {
        uint8_t rule = kEscapeRules[b];
        escape = rule == kAlways || (rule == kAfterAt && (z->lastSent & 0x7F) == 0x40);
    }
    if (!escape) {
        out[0] = b;
        z->lastSent = b;
        return 1;
    }
    out[0] = kZdle;
    out[1] = uint8_t(b ^ 0x40);
    z->lastSent = out[1];
    return 2;
}

void ZmodemReadHeader(ZmodemHandle z) {
    PortHandle p = Port(z);
    PortStatus = ts::kWaiting;
    for (int taken = 0; PortCharReady(p) && taken < kMostCharsPerStep; ++taken) {
        if (z->hunt <= 2) {
            uint8_t c = 0;
            bool got = PlainRead(z, c);
            if (PortStatus == ts::kAborted) return;
            PortStatus = ts::kWaiting;
            if (!got) break;
            switch (z->hunt) {
                case 0:
                    if (c == kZpad) z->hunt = 1;
                    break;
                case 1:
                    if (c == kZdle)
                        z->hunt = 2;
                    else if (c != kZpad)
                        z->hunt = 0;
                    break;
                default:
                    if (c == 'A' || c == 'C') {
                        z->binIndex = 0;
                        z->zdlePending = false;
                        z->hunt = c == 'A' ? 3 : 4;
                        BinaryReader(z, c == 'C');
                    } else if (c == 'B') {
                        z->hexIndex = 0;
                        z->hexHalf = false;
                        z->hunt = 5;
                        HexReader(z);
                    } else {
                        z->hunt = 0;
                    }
                    break;
            }
        } else if (z->hunt == 3 || z->hunt == 4) {
            BinaryReader(z, z->hunt == 4);
        } else if (z->hunt == 5) {
            HexReader(z);
        }
        if (z->hunt == 6) {
            PortStatus = ts::kHeaderReady;
            return;
        }
        if (PortStatus != 0 && PortStatus != ts::kWaiting) return;
        // A character taken inside a header leaves the read's own 0: still waiting.
        PortStatus = ts::kWaiting;
    }
}

void ZmodemCreate(ZmodemHandle& sender, PortHandle port, uint16_t options) {
    PortStatus = 0;
    sender = nullptr;
    TransferRecord* record = nullptr;
    TransferCreate(record, port, options);
    if (!record) return;
    void* mem = nullptr;
    if (!TryGetMem(mem, sizeof(ZmodemSender))) {
        TransferDestroy(record);
        return PortReportError(port, port_status::kNoMemory);
    }
    ZmodemSender* z = new (mem) ZmodemSender();
    z->record = record;
    if (port->LocalRings && port->OutSize < kEncodeSize + kRoomMargin) {
        TransferDestroy(record);
        z->~ZmodemSender();
        FreeMemNil(mem, sizeof(ZmodemSender));
        PortStatus = ts::kBufferTooSmall;
        return;
    }
    if (!TryGetMem(z->dataBuffer, kBlockSize) || !TryGetMem(z->encodeBuffer, kEncodeSize)) {
        FreeMemNil(z->dataBuffer, kBlockSize);
        FreeMemNil(z->encodeBuffer, kEncodeSize);
        TransferDestroy(record);
        z->~ZmodemSender();
        FreeMemNil(mem, sizeof(ZmodemSender));
        return PortReportError(port, port_status::kNoMemory);
    }
    record->handshakeTimeout = 1092;
    record->blockSize = kBlockSize;
    record->blockOverhead = 20;
    record->turnaround = 0;
    record->filePos = 0;
    record->fileOpen = false;
    sender = z;
}

void ZmodemDestroy(ZmodemHandle& sender) {
    if (!sender) return;
    FreeMemNil(sender->dataBuffer, kBlockSize);
    FreeMemNil(sender->encodeBuffer, kEncodeSize);
    if (sender->record && sender->record->fileOpen) CloseSent(AsProtocol(sender));
    TransferDestroy(sender->record);
    sender->~ZmodemSender();
    void* mem = sender;
    FreeMemNil(mem, sizeof(ZmodemSender));
    sender = nullptr;
}

void ZmodemPrepare(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    t.firstSearch = true;
    t.port->ReportBaseOnly = true;
    z->hunt = 0;
    TransferReset(AsProtocol(z));
    StatusBegin(AsProtocol(z));
    TimerStart(t.statusTimer, t.statusInterval);
    t.statusDue = false;
    z->timing = false;
    z->state = S::StartSession;
    z->fileStarted = false;
    z->receiverHeard = false;
    z->abortSent = false;
    z->savedStatus = 0;
    PortStatus = 0;
}

uint8_t ZmodemStep(ZmodemHandle z) {
    TransferRecord& t = Rec(z);
    PortHandle p = t.port;
    z->stepIdle = false;
    PortStatus = z->savedStatus;

    if (PortStatus != ts::kAborted && z->state < S::EndSession && p->AbortCheck &&
        p->AbortCheck()) {
        SendAbortSequence(z);
        PortReportError(p, ts::kAborted);
        PortStatus = ts::kAborted;
        z->state = S::AbortCleanup;
    }

    if (t.statusDue || TimerExpired(t.statusTimer)) {
        if (z->timing) t.elapsedTicks = TimerElapsedTicks(t.elapsedTimer);
        StatusCall(AsProtocol(z), false, false);
        TimerStart(t.statusTimer,
                   z->state == S::DrainOutput ? kDrainStatusTicks : t.statusInterval);
        t.statusDue = false;
    }

    if (IsWaitingState(z->state)) {
        if (PortCharReady(p)) {
            z->receiverHeard = true;
            ZmodemReadHeader(z);
            if (PortStatus == ts::kAborted) z->state = S::AbortCleanup;
            // A line that never stops bringing noise still times out.
            if (PortStatus == ts::kWaiting && TimerExpired(z->timer))
                PortStatus = port_status::kTimedOut;
        } else {
            PortStatus = TimerExpired(z->timer) ? port_status::kTimedOut : ts::kWaiting;
        }
        if (PortStatus == ts::kWaiting) z->stepIdle = z->state != S::TransmitSubpacket;
    }

    switch (z->state) {
        case S::StartSession:
            z->canCount = 0;
            std::memset(z->attention, 0, sizeof z->attention);
            std::memcpy(z->attention, "rz\r", 3);
            SendAttention(z);
            std::memset(z->attention, 0, sizeof z->attention);
            std::memset(z->txData, 0, 4);
            SendHexHeader(z, kZrqinit);
            t.retryCount = 0;
            StartTimer(z, t.handshakeTimeout);
            z->state = S::AwaitReceiverInit;
            z->hunt = 0;
            break;
        case S::AwaitReceiverInit:
            AwaitReceiverInit(z);
            break;
        case S::NextFile:
            NextFile(z);
            break;
        case S::SendFileInfo:
            SendFileInfo(z);
            break;
        case S::AwaitFilePosition:
            AwaitFilePosition(z);
            break;
        case S::StartData:
            StartData(z, z->keepRetries);
            z->keepRetries = false;
            break;
        case S::ReadSubpacket:
            ReadSubpacket(z);
            break;
        case S::TransmitSubpacket:
            TransmitSubpacket(z);
            break;
        case S::AwaitAck:
            AwaitAck(z);
            break;
        case S::SendEof:
            SendEof(z);
            break;
        case S::DrainOutput:
            DrainOutput(z);
            break;
        case S::AwaitEofReply:
            AwaitEofReply(z);
            break;
        case S::SendFinish:
            SendFinish(z);
            break;
        case S::AwaitFinishReply:
            AwaitFinishReply(z);
            break;
        case S::AbortCleanup:
            AbortCleanup(z);
            break;
        case S::EndSession:
            EndSession(z);
            break;
        case S::Finished:
            break;
    }

    uint8_t result = 0;
    switch (z->state) {
        case S::AwaitReceiverInit:
        case S::AwaitFilePosition:
        case S::ReadSubpacket:
        case S::TransmitSubpacket:
        case S::AwaitAck:
        case S::DrainOutput:
        case S::AwaitEofReply:
        case S::AwaitFinishReply:
            result = 1;
            break;
        case S::Finished:
            result = 2;
            break;
        default:
            break;
    }
    if (PortStatus == ts::kHeaderReady || PortStatus == ts::kWaiting) PortStatus = 0;
    if (z->hunt == 6) z->hunt = 0;
    z->savedStatus = PortStatus;
    return result;
}

void ZmodemSendFiles(ZmodemHandle z) {
    ZmodemPrepare(z);
    if (PortStatus != 0) return;
    z->state = S::StartSession;
    for (;;) {
        if (Rec(z).IdleHook) Rec(z).IdleHook(AsProtocol(z));
        if (ZmodemStep(z) == 2) break;
        // Nothing to do until the receiver answers, the ring drains or the next tick: the
        // processor goes back to the host meanwhile.
        if (z->stepIdle) GiveTimeSlice();
    }
    // The last step of the session (EndSession) has already closed the status calls and
    // cleared the port's flag; these are for a session whose steps were driven by hand.
    StatusEnd(AsProtocol(z));
    Rec(z).port->ReportBaseOnly = false;
}
