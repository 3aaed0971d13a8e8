// The PC's own services: what the program asks of this PC that no DOS has, on the multiplex
// interrupt as a resident program's service would be: INT 2Fh with AH = kService and AL =
// the function. Where nothing serves it, as on a plain DOS machine, a call returns with AL
// unchanged (and the carry as it was) and changes nothing, so the program goes on as it
// would there. Everything else the program asks of the PC it asks as DOS, the BIOS or the
// runtime.
#pragma once

#include <cstdint>

#include "pc/cpu.h"

namespace pc::extension {

inline constexpr uint8_t kService = 0xD5;

// Answers AL = kPresent when the service is there.
inline constexpr uint8_t kQuery = 0x00;
inline constexpr uint8_t kPresent = 0xFF;

// A file transfer starts on the port in DX (0 = COM1, as INT 14h numbers them), or has
// ended. The line hears of it after the bytes the program sent before the call, and while the
// transfer runs passes the bytes untouched both ways (no terminal profile). AL = kPresent.
inline constexpr uint8_t kTransferStarts = 0x01;
inline constexpr uint8_t kTransferEnds = 0x02;

// From kHoldEnding to kReleaseEnding a host signal that ends the program (which DOS has no
// word for: the board or the system stopping the door) waits for the first safe point after
// the release: a program that has written itself out to run a child reads itself back
// before its exit procedures run. Holds nest. AL = kPresent.
inline constexpr uint8_t kHoldEnding = 0x03;
inline constexpr uint8_t kReleaseEnding = 0x04;

// Whether what the program writes to its standard output also reaches the host's log (the
// board's log, the host's standard error): AL = 1 where no terminal shows the local screen,
// 0 where one does.
inline constexpr uint8_t kOutputLogged = 0x05;

// The host's name for a file: DS:DX the DOS path (ASCIIZ, as long as the host allows), ES:DI a
// buffer of CX bytes, which gets the host path (ASCIIZ); carry clear and CX its length, carry set
// where the path names nothing on the host or the buffer is too small. For the host's messages
// about a file (the board's log): the program itself names files only as DOS does.
inline constexpr uint8_t kHostPath = 0x06;

// An option given on the host's command line beside the program's parameters ("--NAME VALUE"
// or "--NAME=VALUE", which the command tail never sees): DS:DX its name (ASCIIZ), ES:DI a
// buffer of CX bytes for its value (ASCIIZ); carry clear and CX the value's length, carry
// set where it was not given or does not fit.
inline constexpr uint8_t kHostOption = 0x07;

// The board handed the program a line as a host descriptor (its drop file's handle): a
// socket (kWireSocket) or a serial device with its modem lines (kWireSerial); DX the port
// (0 = COM1), SI:BX the descriptor. AL = 0: the port's UART is wired to it, at the port's
// usual address and IRQ, as if the host's wiring had named the descriptor (a child is told of
// it); AL = 1: the host's wiring names the port already, and nothing was done. Carry set
// where it cannot be done (the port is wired, the descriptor is not open or not of the kind),
// with the reason (ASCIIZ) in the buffer of CX bytes at ES:DI.
inline constexpr uint8_t kWireSocket = 0x08;
inline constexpr uint8_t kWireSerial = 0x09;

// The registers of a call that passes a name (ASCIIZ) at DS:DX and the room for its answer at
// ES:DI with CX bytes, the carry set as a machine without the service leaves it.
inline Registers NamedCall(uint8_t function, FarPtr name, FarPtr answer, uint16_t room) {
    Registers r;
    r.set_ah(kService);
    r.set_al(function);
    r.ds = name.seg;
    r.dx = name.off;
    r.es = answer.seg;
    r.di = answer.off;
    r.cx = room;
    r.SetCarry(true);
    return r;
}

}  // namespace pc::extension
