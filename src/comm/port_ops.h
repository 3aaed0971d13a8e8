// Operations over any driver: timed reads, terminated strings, string and block writes,
// draining and flushing, buffer use, the modem lines and carrier. Waits hand the processor
// back on every pass, so that the line's events reach the port while they wait.
#pragma once

#include <bitset>
#include <cstdint>
#include <string_view>

#include "comm/port.h"
#include "comm/timer.h"
#include "pc/pstring.h"

using TerminatorSet = std::bitset<256>;

// Called with every character that PortWaitForString takes; does nothing at start.
using PortEchoProc = void (*)(PortHandle, uint8_t);
extern PortEchoProc PortEchoHook;

bool PortTimedOut(PortHandle h, const EventTimer& t);
void PortGetCharTimed(PortHandle h, uint8_t& c, uint16_t ticks);
void PortPeekCharTimed(PortHandle h, uint8_t& c, uint16_t n, uint16_t ticks);
bool PortScanInput(PortHandle h, uint8_t max, TerminatorSet terms);
void PortReadString(PortHandle h, PStr& s, uint8_t max, TerminatorSet terms);
void PortGetStringTimed(PortHandle h, PStr& s, uint8_t max, TerminatorSet terms, uint16_t ticks);
void PortWaitForString(PortHandle h, std::string_view target, uint16_t ticks);
void PortPutString(PortHandle h, std::string_view s);
void PortPutBlockDirect(PortHandle h, const uint8_t* buf, uint16_t len, uint16_t& written);
void PortPutBlock(PortHandle h, const uint8_t* buf, uint16_t len, uint16_t& written);
void PortDrainOut(PortHandle h, uint16_t ticks);
void PortFlushIn(PortHandle h);
void PortFlushOut(PortHandle h);
uint16_t PortInUsed(PortHandle h);
uint16_t PortOutUsed(PortHandle h);
uint16_t PortOutFree(PortHandle h);
void PortHardwareFlowOn(PortHandle h, uint16_t high, uint16_t low, uint8_t options);
void PortSetDTR(PortHandle h, bool on);
void PortSetRTS(PortHandle h, bool on);
// The modem status with its change bits; the change bits outside keep are cleared after.
uint8_t PortModemStatusDelta(PortHandle h, uint8_t keep);
bool PortCarrier(PortHandle h);
bool PortTransmitterEmpty(PortHandle h);
// A terminator set that also holds the other case of every letter in it.
TerminatorSet FoldTerminators(TerminatorSet terms);

void PortOperationsInit();
