// The expanded- and extended-memory managers through their program interfaces: INT 67h, and
// INT 2Fh with far calls to the XMS driver's entry.
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "pc/dos.h"
#include "pc/ems.h"
#include "pc/xms.h"
#include "support/test_pc.h"

namespace {

// Drives the expanded- and extended-memory managers of an emulated PC as a DOS program would:
// registers are loaded, an interrupt or far call runs, and the answer is read from the registers
// that come back. Ems goes through Int to the interrupt, Xms first asks INT 2Fh for the driver's
// entry and then calls it, and Move fills a parameter block in scratch and goes through Xms. Boot
// replaces both machine and scratch, so handles and addresses taken earlier must not be used after
// it. The sizes test stands apart and checks only how the configuration is read.
class MemoryManagers : public ::testing::Test {
  protected:
    void Boot(uint32_t ems_kb, uint32_t xms_kb) {
        // The old machine is destroyed first; assigning the new one alone would construct it while
        // the old one still existed.
        machine.reset();
        pc::MachineConfig c = testpc::HeadlessConfig();
        c.ems_kb = ems_kb;
        c.xms_kb = xms_kb;
        machine = std::make_unique<pc::Machine>(std::move(c));
        // 32 KB holds the move structure at offset 0 and the round-trip test's two buffers at
        // 0x100 and 0x4000.
        scratch = machine->dos().AllocateProgramData(0x8000);
    }
    void SetUp() override { Boot(4096, 4096); }

    pc::Registers Int(uint8_t n, uint16_t ax, const std::function<void(pc::Registers&)>& set = {}) {
        pc::Registers r;
        r.ax = ax;
        // Runs after AX is loaded, so a caller can still fill in AL without losing the function
        // number in AH.
        if (set) set(r);
        machine->Intr(n, r);
        return r;
    }
    pc::Registers Ems(uint8_t ah, const std::function<void(pc::Registers&)>& set = {}) {
        return Int(0x67, uint16_t(ah << 8), set);
    }
    pc::FarPtr XmsEntry() {
        pc::Registers r = Int(0x2F, 0x4310);
        return {r.es, r.bx};
    }
    pc::Registers Xms(uint8_t ah, const std::function<void(pc::Registers&)>& set = {}) {
        pc::Registers r;
        r.set_ah(ah);
        if (set) set(r);
        // The entry is asked for anew on each call, so it belongs to the machine that is running
        // now.
        pc::CallFar(XmsEntry(), r);
        return r;
    }
    // The move structure at the scratch area's start; handle 0 takes a seg:off address.
    pc::Registers Move(uint32_t length, uint16_t src, uint32_t src_off, uint16_t dst,
                       uint32_t dst_off) {
        pc::Memory& m = machine->mem();
        // The fields are packed, 16 bytes in all: length at 0, source handle at 4 and offset at 6,
        // destination handle at 10 and offset at 12.
        m.SetDword(scratch, length);
        m.SetWord(scratch + 4, src);
        m.SetDword(scratch + 6, src_off);
        m.SetWord(scratch + 10, dst);
        m.SetDword(scratch + 12, dst_off);
        return Xms(0x0B, [&](pc::Registers& r) {
            r.ds = scratch.seg;
            r.si = scratch.off;
        });
    }
    uint8_t* Frame(int physical) {
        // A page is 16 KB, or 0x400 paragraphs: with the frame at D000h, physical page 3 starts at
        // DC00:0000.
        return machine->mem().At({uint16_t(pc::Ems::kFrameSegment + physical * 0x400), 0});
    }
    static std::vector<uint8_t> Pattern(size_t n, unsigned seed) {
        // A fixed seed gives the same bytes on each run, while different seeds tell pages apart.
        std::mt19937 gen(seed);
        std::vector<uint8_t> v(n);
        for (uint8_t& b : v) b = uint8_t(gen());
        return v;
    }

    std::unique_ptr<pc::Machine> machine;
    pc::FarPtr scratch;
};

TEST_F(MemoryManagers, EmsAnswersAsAVersion4Manager) {
    pc::FarPtr vector = machine->cpu().Vector(0x67);
    // Programs detect the manager by this device name at offset 10 of the handler's segment; the
    // vector's own offset plays no part.
    EXPECT_EQ(std::memcmp(machine->mem().At({vector.seg, 10}), "EMMXXXX0", 8), 0);
    EXPECT_EQ(Ems(0x40).ah(), 0);
    pc::Registers frame = Ems(0x41);
    EXPECT_EQ(frame.ah(), 0);
    EXPECT_EQ(frame.bx, 0xD000);
    pc::Registers pages = Ems(0x42);
    // 4096 KB in 16 KB pages makes 256, in BX the free pages and in DX the total.
    EXPECT_EQ(pages.bx, 256);
    EXPECT_EQ(pages.dx, 256);
    pc::Registers version = Ems(0x46);
    EXPECT_EQ(version.ah(), 0);
    EXPECT_EQ(version.al(), 0x40);
    EXPECT_EQ(Ems(0x4B).bx, 1);  // the system's handle
}

// Each logical page keeps exactly what was written through whichever window showed it.
TEST_F(MemoryManagers, EmsPagesKeepTheirBytesAcrossMappings) {
    pc::Registers a = Ems(0x43, [](pc::Registers& r) { r.bx = 3; });
    ASSERT_EQ(a.ah(), 0);
    const uint16_t h = a.dx;
    EXPECT_EQ(Ems(0x42).bx, 253);
    EXPECT_EQ(Ems(0x4B).bx, 2);
    auto map = [&](uint8_t physical, uint16_t logical) {
        return Ems(0x44,
                   [&](pc::Registers& r) {
                       r.set_al(physical);
                       r.bx = logical;
                       r.dx = h;
                   })
            .ah();
    };
    std::vector<uint8_t> p[3] = {Pattern(16384, 1), Pattern(16384, 2), Pattern(16384, 3)};
    // All three pages are filled through window 0, so each new mapping has to preserve the page it
    // displaces.
    for (uint16_t l = 0; l < 3; ++l) {
        ASSERT_EQ(map(0, l), 0);
        std::memcpy(Frame(0), p[l].data(), 16384);
    }
    ASSERT_EQ(map(0, 0xFFFF), 0);  // saves logical page 2 and leaves the window
    // No page returns to the window it was written through: page 1 goes to window 3, page 2 to 1
    // and page 0 to 2.
    ASSERT_EQ(map(3, 1), 0);
    ASSERT_EQ(map(1, 2), 0);
    ASSERT_EQ(map(2, 0), 0);
    for (int phys : {2, 3, 1})
        EXPECT_EQ(std::memcmp(Frame(phys),
                              p[phys == 2   ? 0
                                : phys == 3 ? 1
                                            : 2]
                                  .data(),
                              16384),
                  0)
            << phys;
    // A change made through one window shows in the next mapping of that page elsewhere.
    Frame(3)[100] ^= 0xFF;
    // Page 1 is still mapped in window 3 here, so the change must arrive without an unmap in
    // between.
    ASSERT_EQ(map(0, 1), 0);
    EXPECT_EQ(Frame(0)[100], uint8_t(p[1][100] ^ 0xFF));

    EXPECT_EQ(Ems(0x45, [&](pc::Registers& r) { r.dx = h; }).ah(), 0);
    EXPECT_EQ(Ems(0x42).bx, 256);
    // A freed handle gets the same status as one never given.
    EXPECT_EQ(map(0, 0), 0x83);
}

TEST_F(MemoryManagers, EmsErrors) {
    // Taking 200 of 256 pages leaves 56 and sets the limits below: 57 is one more than is free,
    // and logical page 200 is the first past 0 to 199.
    uint16_t h = Ems(0x43, [](pc::Registers& r) { r.bx = 200; }).dx;
    struct Case {
        const char* what;
        uint8_t ah;
        uint8_t al;
        uint16_t bx, dx;
        uint8_t status;
    } cases[] = {
        {"no pages", 0x43, 0, 0, 0, 0x89},
        {"more than there are", 0x43, 0, 257, 0, 0x87},
        {"more than are free", 0x43, 0, 57, 0, 0x88},
        {"logical page past the handle's", 0x44, 0, 200, h, 0x8A},
        {"physical page past the frame", 0x44, 4, 0, h, 0x8B},
        {"map with a handle never given", 0x44, 0, 0, 77, 0x83},
        {"free a handle never given", 0x45, 0, 0, 77, 0x83},
        {"unknown function", 0x70, 0, 0, 0, 0x84},
    };
    for (const Case& c : cases) {
        pc::Registers r = Ems(c.ah, [&](pc::Registers& x) {
            x.set_al(c.al);
            x.bx = c.bx;
            x.dx = c.dx;
        });
        EXPECT_EQ(r.ah(), c.status) << c.what;
    }
    EXPECT_EQ(Ems(0x42).bx, 56);  // failed calls took nothing
}

TEST_F(MemoryManagers, XmsMovesRoundTripExactly) {
    EXPECT_EQ(Int(0x2F, 0x4300).al(), 0x80);
    EXPECT_FALSE(XmsEntry().IsNil());
    EXPECT_EQ(Xms(0x00).ax, 0x0300);
    pc::Registers q = Xms(0x08);
    // AX is the largest free block and DX the total free, in KB; they agree while nothing is
    // allocated.
    EXPECT_EQ(q.ax, 4096);
    EXPECT_EQ(q.dx, 4096);

    pc::Registers a = Xms(0x09, [](pc::Registers& r) { r.dx = 64; });
    ASSERT_EQ(a.ax, 1);
    const uint16_t h = a.dx;
    EXPECT_EQ(Xms(0x08).ax, 4096 - 64);

    std::vector<uint8_t> data = Pattern(0x3000, 7);
    pc::FarPtr from = scratch + 0x100, to = scratch + 0x4000;
    machine->mem().Write(from, data.data(), data.size());
    // For handle 0 the offset field holds a far pointer, segment in the high word: 2345:0100
    // becomes 0x23450100.
    auto addr = [](pc::FarPtr p) { return (uint32_t(p.seg) << 16) | p.off; };
    // The offset is 65536 - 12288 = 53248, so the move ends exactly on the last byte of the 64 KB
    // block and must still be accepted.
    ASSERT_EQ(Move(0x3000, 0, addr(from), h, 65536 - 0x3000).ax, 1);  // to the block's end
    ASSERT_EQ(Move(0x3000, h, 65536 - 0x3000, 0, addr(to)).ax, 1);
    std::vector<uint8_t> back(data.size());
    machine->mem().Read(to, back.data(), back.size());
    EXPECT_EQ(back, data);
    // Block to block within the handle.
    ASSERT_EQ(Move(0x100, h, 65536 - 0x3000, h, 0).ax, 1);
    ASSERT_EQ(Move(0x100, h, 0, 0, addr(to)).ax, 1);
    EXPECT_EQ(std::memcmp(machine->mem().At(to), data.data(), 0x100), 0);

    EXPECT_EQ(Xms(0x0A, [&](pc::Registers& r) { r.dx = h; }).ax, 1);
    EXPECT_EQ(Xms(0x08).ax, 4096);
    pc::Registers again = Xms(0x0A, [&](pc::Registers& r) { r.dx = h; });
    // Freeing twice fails: AX is 0 and BL holds the invalid-handle code.
    EXPECT_EQ(again.ax, 0);
    EXPECT_EQ(again.bl(), 0xA2);
}

TEST_F(MemoryManagers, XmsErrors) {
    // A 1 KB block makes the limits small: 2 bytes from offset 1023 end at 1025, and 1024 bytes to
    // offset 2 end at 1026, both past 1024.
    const uint16_t h = Xms(0x09, [](pc::Registers& r) { r.dx = 1; }).dx;
    const uint32_t conventional = uint32_t(scratch.seg) << 16;
    struct Case {
        const char* what;
        uint32_t length;
        uint16_t src;
        uint32_t src_off;
        uint16_t dst;
        uint32_t dst_off;
        uint8_t error;
    } cases[] = {
        {"odd length", 3, 0, conventional, h, 0, 0xA7},
        {"source handle never given", 2, 9, 0, h, 0, 0xA3},
        {"source past the block", 2, h, 1023, 0, conventional, 0xA4},
        {"destination handle never given", 2, 0, conventional, 9, 0, 0xA5},
        {"destination past the block", 1024, 0, conventional, h, 2, 0xA6},
    };
    for (const Case& c : cases) {
        pc::Registers r = Move(c.length, c.src, c.src_off, c.dst, c.dst_off);
        EXPECT_EQ(r.ax, 0) << c.what;
        EXPECT_EQ(r.bl(), c.error) << c.what;
    }
    // The block above still holds 1 KB, so 4096 is just more than the 4095 left.
    pc::Registers big = Xms(0x09, [](pc::Registers& r) { r.dx = 4096; });
    EXPECT_EQ(big.ax, 0);
    EXPECT_EQ(big.bl(), 0xA0);
    EXPECT_EQ(Xms(0x0F).bl(), 0x80);
}

TEST_F(MemoryManagers, AbsentWhenConfiguredWithNone) {
    // Replaces the machine with both managers that SetUp has already started.
    Boot(0, 0);
    EXPECT_EQ(machine->ems(), nullptr);
    EXPECT_EQ(machine->xms(), nullptr);
    pc::FarPtr vector = machine->cpu().Vector(0x67);
    EXPECT_NE(std::memcmp(machine->mem().At({vector.seg, 10}), "EMMXXXX0", 8), 0);
    EXPECT_EQ(Int(0x67, 0x4000).ax, 0x4000);  // an IRET: nothing answers
    // AL went in as 0 and must stay so; a driver that is present would answer 80h.
    EXPECT_EQ(Int(0x2F, 0x4300).al(), 0x00);
    // The time-slice release on the same vector still answers.
    EXPECT_EQ(Int(0x2F, 0x1680).al(), 0x00);
}

}  // namespace

namespace {

TEST(MemoryManagerSizes, FromTheHostsEnvironment) {
    // Zero is a valid size and means none, while text that is no number, or a negative one, leaves
    // the default of 4096.
    struct Case {
        std::vector<const char*> env;
        uint32_t ems_kb, xms_kb;
    } cases[] = {
        {{}, 4096, 4096},
        {{"PC_EMS=0", "PC_XMS=1024"}, 0, 1024},
        {{"PC_EMS=2048", "PC_XMS=0"}, 2048, 0},
        {{"PC_EMS=lots", "PC_XMS=-1"}, 4096, 4096},
    };
    for (Case& c : cases) {
        // The list is passed in the form of envp, which ends at a null pointer; even the empty
        // case needs one, and the loop takes its cases by reference to append it.
        c.env.push_back(nullptr);
        pc::MachineConfig config =
            pc::MachineConfig::FromHost(0, nullptr, const_cast<char**>(c.env.data()));
        EXPECT_EQ(config.ems_kb, c.ems_kb);
        EXPECT_EQ(config.xms_kb, c.xms_kb);
    }
}

}  // namespace
