// The two 8259A interrupt controllers of an AT: the master at ports 0x20/0x21 takes IRQ 0..7,
// the slave at 0xA0/0xA1 takes IRQ 8..15 and signals the master on its IRQ 2.
//
// What the door relies on is modelled exactly: the initialisation words, the mask register,
// non-specific and specific end of interrupt, reading the request and in-service registers,
// and fully nested priority (an IRQ in service holds back itself and every lower priority
// until its end of interrupt). Also there, since they cost little: level-triggered mode,
// automatic end of interrupt, special fully nested mode, priority rotation and the poll
// command. Not modelled: the special mask mode and the buffered and 8080 modes, which a PC
// does not use.
//
// Inputs are edge-triggered, as the AT's BIOS programs them: a rising edge latches the
// request, and a line held high makes no new one. As on the chip, the request must stay
// high until the processor takes it: a line that falls first takes its request with it, so
// a device that raised and dropped its interrupt while the processor had them disabled
// (a driver that enables the THR-empty interrupt and then fills THR) asks for nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "pc/io_bus.h"

namespace pc {

class Pic8259 : public IoDevice {
  public:
    uint8_t Read(uint16_t offset) override;
    void Write(uint16_t offset, uint8_t value) override;

    // The level of input line 0..7.
    void SetInput(int line, bool level);
    // The highest-priority request that would interrupt now, or -1.
    int PendingLine() const;
    // The processor's acknowledge of a line that PendingLine gave: it enters service.
    void Acknowledge(int line);

    uint8_t irr() const { return irr_; }
    uint8_t isr() const { return isr_; }
    uint8_t imr() const { return imr_; }
    uint8_t vector_base() const { return vector_base_; }

    // The state a BIOS leaves after programming the chip: ICW1 11h, the vector base, the
    // cascade, ICW4 01h, then the mask.
    void Program(uint8_t vector_base, uint8_t mask, bool master);
    // The chip's INT output, called whenever it may have changed: the slave's drives the
    // master's line 2.
    void SetOutput(std::function<void(bool)> output) { output_ = std::move(output); }

  private:
    // 0 is the highest priority; priority_add_ is the line that has it.
    int Priority(uint8_t bits) const;
    void EndOfInterrupt(int line, bool rotate);
    void UpdateOutput();
    void Initialise(uint8_t icw1);
    void Command(uint8_t value);

    uint8_t irr_ = 0, isr_ = 0, imr_ = 0xFF;
    uint8_t levels_ = 0;  // the input lines now
    uint8_t vector_base_ = 0;
    uint8_t priority_add_ = 0;
    int init_step_ = 0;  // 0: operating; 2, 3, 4: the next word is ICW2, ICW3, ICW4
    bool expect_icw3_ = false, expect_icw4_ = false;
    bool level_triggered_ = false;
    bool auto_eoi_ = false, rotate_on_auto_eoi_ = false;
    bool read_isr_ = false;
    bool poll_ = false;
    bool special_fully_nested_ = false;
    bool master_ = true;
    std::function<void(bool)> output_;
};

// The cascaded pair, as the rest of the PC sees it.
class Pic8259Pair {
  public:
    // Programmed as an AT's BIOS leaves them: vectors 08h and 70h, the timer, keyboard,
    // cascade and floppy lines open on the master, the slave all masked.
    explicit Pic8259Pair(IoBus& bus);

    // The level of IRQ 0..15 as one source drives it. Several sources may share an IRQ (two
    // UARTs on IRQ 4); the line is high while any of them drives it.
    void SetIrq(int irq, bool level, int source = 0);

    // The processor takes an interrupt: the vector of the highest-priority request that the
    // masks and the requests in service let through, which enters service; empty when there
    // is none.
    std::optional<uint8_t> Acknowledge();
    // A request the masks let through, whether or not one in service holds it back.
    bool Requested() const { return (master_.irr() & ~master_.imr()) != 0; }
    bool Pending() const {
        // Most safe points find no request at all: that much is one test.
        return Requested() && master_.PendingLine() >= 0;
    }

    Pic8259& master() { return master_; }
    Pic8259& slave() { return slave_; }

  private:
    Pic8259 master_, slave_;
    std::array<uint32_t, 16> sources_{};
};

}  // namespace pc
