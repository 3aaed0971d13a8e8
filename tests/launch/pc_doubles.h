// Doubles of the PC services that the launcher calls, installed the way a resident program
// hooks vectors: a child run by EXEC that behaves as a DOS child does to the memory it gets,
// an expanded-memory manager and an extended-memory driver that can be told to fail.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "launch/swap.h"
#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/machine.h"

namespace launchtest {

inline void Forward(pc::FarPtr old, pc::Registers& r) {
    if (const pc::InterruptHandler* h = pc::M().cpu().HandlerAt(old)) (*h)(r);
}

// What a child saw when EXEC ran it.
struct ChildView {
    std::string program;
    std::string tail;
    uint16_t env_seg = 0;
    std::string env;  // the block's strings, each with its zero
    uint16_t door_paragraphs = 0;
    std::vector<uint8_t> handles;  // the PSP's table
};

// INT 21h 4B00h runs `child` instead of a host process; 4Dh answers what it returned.
class FakeExec {
  public:
    FakeExec() {
        pc::Cpu& cpu = pc::M().cpu();
        old_ = cpu.Vector(0x21);
        cpu.SetVector(0x21, cpu.AddHandler([this](pc::Registers& r) { Int21(r); }));
    }
    // The child's exit code and how it ended (4Dh's AX), or a DOS error from EXEC itself.
    std::function<uint16_t(const ChildView&)> child = [](const ChildView&) { return uint16_t(0); };
    uint16_t exec_error = 0;
    int runs = 0;
    ChildView seen;

  private:
    void Int21(pc::Registers& r) {
        if (r.ax == 0x4B00) {
            pc::Memory& mem = pc::M().mem();
            ++runs;
            if (exec_error) {
                r.ax = exec_error;
                r.SetCarry(true);
                return;
            }
            seen.program = mem.ReadAsciiz(r.DsDx(), 128);
            pc::FarPtr tail = mem.Far(r.EsBx() + 2);
            std::string t(mem.Byte(tail), '\0');
            mem.Read(tail + 1, t.data(), t.size());
            seen.tail = t;
            seen.env_seg = mem.Word(r.EsBx());
            seen.env.clear();
            if (seen.env_seg)
                for (uint16_t off = 0; mem.Byte({seen.env_seg, off}) != 0;) {
                    std::string s = mem.ReadAsciiz({seen.env_seg, off}, 4096);
                    seen.env += s + '\0';
                    off = uint16_t(off + s.size() + 1);
                }
            uint16_t psp = pc::M().dos().PspSegment();
            seen.door_paragraphs = mem.Word({uint16_t(psp - 1), 3});
            seen.handles.resize(20);
            mem.Read(mem.Far({psp, 0x34}), seen.handles.data(), 20);
            ScribbleOverFreeMemory();
            result_ = child(seen);
            r.SetCarry(false);
            return;
        }
        if (r.ah() == 0x4D) {
            r.ax = result_;
            r.SetCarry(false);
            return;
        }
        Forward(old_, r);
    }
    // A DOS child takes the largest free block and writes all over it.
    void ScribbleOverFreeMemory() {
        pc::Registers a;
        a.ax = 0x4800;
        a.bx = 0xFFFF;
        Forward(old_, a);
        uint16_t size = a.bx;
        a.ax = 0x4800;
        a.bx = size;
        Forward(old_, a);
        if (a.Carry()) return;
        uint16_t seg = a.ax;
        for (uint32_t i = 0; i < uint32_t(size) * 16; ++i)
            *pc::M().mem().Linear(uint32_t(seg) * 16 + i) = 0xCC;
        pc::Registers f;
        f.ax = 0x4900;
        f.es = seg;
        Forward(old_, f);
    }

    pc::FarPtr old_;
    uint16_t result_ = 0;
};

// An expanded-memory manager of 16 KB pages with one physical page mapped at a time.
class FakeEms {
  public:
    static constexpr uint16_t kFrame = 0xE000;
    FakeEms() {
        pc::Cpu& cpu = pc::M().cpu();
        pc::FarPtr entry = cpu.AddHandler([this](pc::Registers& r) { Int67(r); });
        pc::M().mem().Write({entry.seg, 10}, "EMMXXXX0", 8);
        cpu.SetVector(0x67, entry);
    }
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> handles;
    int fail_maps_after = -1;

  private:
    void Flush() {
        if (mapped_handle_ < 0) return;
        auto& page = handles[uint16_t(mapped_handle_)][mapped_page_];
        pc::M().mem().Read({kFrame, 0}, page.data(), page.size());
        mapped_handle_ = -1;
    }
    void Int67(pc::Registers& r) {
        switch (r.ah()) {
            case 0x40:
                r.set_ah(0);
                break;
            case 0x41:
                r.bx = kFrame;
                r.set_ah(0);
                break;
            case 0x46:
                r.ax = 0x0040;
                break;
            case 0x43:
                handles[next_] =
                    std::vector<std::vector<uint8_t>>(r.bx, std::vector<uint8_t>(16384));
                r.dx = next_++;
                r.set_ah(0);
                break;
            case 0x44: {
                Flush();
                if (r.bx == 0xFFFF) {
                    r.set_ah(0);
                    break;
                }
                auto it = handles.find(r.dx);
                if (it == handles.end() || r.bx >= it->second.size() || fail_maps_after == 0) {
                    r.set_ah(0x8A);
                    break;
                }
                if (fail_maps_after > 0) --fail_maps_after;
                pc::M().mem().Write({kFrame, 0}, it->second[r.bx].data(), 16384);
                mapped_handle_ = r.dx;
                mapped_page_ = r.bx;
                r.set_ah(0);
                break;
            }
            case 0x45:
                if (mapped_handle_ == r.dx) mapped_handle_ = -1;
                r.set_ah(handles.erase(r.dx) ? 0 : 0x83);
                break;
            default:
                r.set_ah(0x84);
        }
    }
    uint16_t next_ = 1;
    int mapped_handle_ = -1;
    uint16_t mapped_page_ = 0;
};

// An extended-memory driver behind INT 2Fh 4300h/4310h.
class FakeXms {
  public:
    FakeXms() {
        pc::Cpu& cpu = pc::M().cpu();
        old_ = cpu.Vector(0x2F);
        entry_ = cpu.AddHandler([this](pc::Registers& r) { Driver(r); });
        cpu.SetVector(0x2F, cpu.AddHandler([this](pc::Registers& r) {
            if (r.ax == 0x4300)
                r.set_al(0x80);
            else if (r.ax == 0x4310) {
                r.es = entry_.seg;
                r.bx = entry_.off;
            } else
                Forward(old_, r);
        }));
    }
    std::map<uint16_t, std::vector<uint8_t>> blocks;
    int fail_moves_after = -1;

  private:
    void Driver(pc::Registers& r) {
        pc::Memory& mem = pc::M().mem();
        switch (r.ah()) {
            case 0x09:
                blocks[next_] = std::vector<uint8_t>(size_t(r.dx) * 1024);
                r.dx = next_++;
                r.ax = 1;
                break;
            case 0x0A:
                r.ax = blocks.erase(r.dx) ? 1 : 0;
                break;
            case 0x0B: {
                pc::FarPtr m = r.DsSi();
                uint32_t len = mem.Dword(m);
                uint16_t sh = mem.Word(m + 4), dh = mem.Word(m + 10);
                uint32_t so = mem.Dword(m + 6), dof = mem.Dword(m + 12);
                if (fail_moves_after == 0) {
                    r.ax = 0;
                    r.set_bl(0xA7);
                    break;
                }
                if (fail_moves_after > 0) --fail_moves_after;
                auto at = [&](uint16_t h, uint32_t off) -> uint8_t* {
                    if (h == 0) return mem.Linear((off >> 16) * 16 + (off & 0xFFFF));
                    return blocks.at(h).data() + off;
                };
                std::vector<uint8_t> tmp(len);
                if (sh == 0)
                    mem.Read({uint16_t(so >> 16), uint16_t(so)}, tmp.data(), len);
                else
                    std::memcpy(tmp.data(), at(sh, so), len);
                if (dh == 0)
                    mem.Write({uint16_t(dof >> 16), uint16_t(dof)}, tmp.data(), len);
                else
                    std::memcpy(at(dh, dof), tmp.data(), len);
                r.ax = 1;
                break;
            }
            default:
                r.ax = 0;
                r.set_bl(0x80);
        }
    }
    pc::FarPtr old_, entry_;
    uint16_t next_ = 1;
};

// Everything of the arena that must come back: every header, and the contents of every
// block that is not free, but for the launcher's own buffers, which its calls write.
inline std::vector<uint8_t> ArenaImage() {
    const uint32_t skip_from = LauncherData().Linear(), skip_to = skip_from + kLauncherDataSize;
    pc::Memory& mem = pc::M().mem();
    std::vector<uint8_t> image;
    uint32_t seg = mem.Word(pc::arena::kListOfLists + uint16_t(-2));
    while (seg < 0xA000) {
        uint8_t type = mem.Byte({uint16_t(seg), 0});
        uint16_t owner = mem.Word({uint16_t(seg), 1});
        uint16_t size = mem.Word({uint16_t(seg), 3});
        uint32_t n = 16 + (owner ? uint32_t(size) * 16 : 0);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t a = seg * 16 + i;
            image.push_back(a >= skip_from && a < skip_to ? 0 : *mem.Linear(a));
        }
        if (type != 'M') break;
        seg += uint32_t(size) + 1;
    }
    return image;
}

}  // namespace launchtest
