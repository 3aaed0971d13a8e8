// The Hayes-compatible modem behind the caller's port: command framing, reading and
// classifying its replies, the CONNECT speed, the "+++" escape, and hanging up.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "comm/port.h"
#include "pc/pstring.h"

inline constexpr uint16_t ModemOk = 0;
inline constexpr uint16_t ModemUnknown = 9940;
inline constexpr uint16_t ModemConnect = 9941;
inline constexpr uint16_t ModemRing = 9942;
inline constexpr uint16_t ModemNoCarrier = 9943;
inline constexpr uint16_t ModemNoDialTone = 9944;
inline constexpr uint16_t ModemBusy = 9945;
inline constexpr uint16_t ModemNoAnswer = 9947;
inline constexpr uint16_t ModemError = 9950;
inline constexpr uint16_t ModemNoCommand = 2931;

inline constexpr uint16_t kModemShortTimeout = 182;  // ticks: 10 s
inline constexpr uint16_t kModemLongTimeout = 1092;  // 60 s, for A and D
inline constexpr uint16_t kModemGuardTicks = 2;
inline constexpr uint8_t kModemSpeedSeparator = '/';
inline constexpr uint16_t kModemDtrDropTicks = 8;
inline constexpr uint16_t kModemCharPauseMs = 10;

// The three tables, byte for byte as the kit carries them.
extern const std::array<uint8_t, 110> HayesCommands;
extern const std::array<uint8_t, 120> HayesResponses;
extern const std::array<uint8_t, 60> HayesCodes;

struct ModemRecord {
    PortHandle port = nullptr;
    PStr command;
    bool verbose = false;
    bool waitResult = true;
    uint8_t lineStart = 13;
    uint8_t lineEnd = 10;
    uint8_t speedSeparator = kModemSpeedSeparator;
    uint16_t shortTimeout = kModemShortTimeout;
    uint16_t longTimeout = kModemLongTimeout;
    uint16_t guardTicks = kModemGuardTicks;
    pc::PString<10> prefix = "AT";
    uint8_t terminator = 13;
    uint16_t commandFlags = 0;
    PStr resultText;
    int16_t resultCode = -1;
    pc::PString<10> reliableMarker;
    bool reliable = false;
    const uint8_t* commands = HayesCommands.data();
    uint16_t commandsSize = uint16_t(HayesCommands.size());
    const uint8_t* responses = HayesResponses.data();
    uint16_t responsesSize = uint16_t(HayesResponses.size());
    const uint8_t* codes = HayesCodes.data();
    uint16_t codesSize = uint16_t(HayesCodes.size());
    int32_t connectSpeed = 0;
};
using ModemHandle = ModemRecord*;

void ModemCreate(ModemHandle& modem, PortHandle port);
void ModemDestroy(ModemHandle& modem);
void ModemHangUp(ModemHandle modem, int16_t argument, bool by_dtr);
void ModemCommand(ModemHandle modem, uint8_t code, int16_t argument);
void ModemSendCommand(ModemHandle modem, std::string_view text);
void ModemSendString(ModemHandle modem, std::string_view s);
void ModemReadResponse(ModemHandle modem, PStr& text, int32_t& number, uint16_t ticks);
void ModemReadResult(ModemHandle modem, uint16_t ticks);
// The result class of the longest response text found in the reply, or -1.
int MatchResponse(ModemHandle modem, std::string_view reply);
int32_t ParseConnectSpeed(ModemHandle modem, std::string_view reply);
int32_t SpeedFromBits(uint16_t bits);
void ModemEscape(ModemHandle modem);
// Every character up to a blank removed from the end, then from the start.
PStr TrimBlanks(std::string_view s);
