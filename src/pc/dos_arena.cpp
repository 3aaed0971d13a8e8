// The memory arena as DOS keeps it: a chain of 16-byte memory control blocks in the first
// 640 KB, each 'M' (another follows) or 'Z' (the last), with its owner's PSP (0 = free) and
// its size in paragraphs. Programs walk it themselves, so it lives in the PC's memory.
#include <algorithm>

#include "pc/dos_internal.h"

namespace pc::dosimpl {

void WriteMcb(Memory& mem, uint16_t seg, char type, uint16_t owner, uint16_t size,
              std::string_view name) {
    mem.SetByte({seg, 0}, uint8_t(type));
    mem.SetWord({seg, 1}, owner);
    mem.SetWord({seg, 3}, size);
    for (uint16_t i = 5; i < 16; ++i) mem.SetByte({seg, i}, 0);
    for (size_t i = 0; i < name.size() && i < 8; ++i)
        mem.SetByte({seg, uint16_t(8 + i)}, uint8_t(name[i]));
}

bool Arena::IsFree(uint16_t mcb) const {
    return mem_.Word({mcb, 1}) == 0;
}
uint16_t Arena::Size(uint16_t mcb) const {
    return mem_.Word({mcb, 3});
}

bool Arena::Chain(std::vector<uint16_t>& mcbs) const {
    mcbs.clear();
    uint32_t seg = mem_.Word(arena::kListOfLists + uint16_t(-2));
    while (seg < 0x10000) {
        uint8_t type = mem_.Byte({uint16_t(seg), 0});
        if (type != 'M' && type != 'Z') return false;
        mcbs.push_back(uint16_t(seg));
        if (type == 'Z') return true;
        seg += uint32_t(Size(uint16_t(seg))) + 1;
    }
    return false;
}

void Arena::Absorb(uint16_t mcb) {
    while (mem_.Byte({mcb, 0}) == 'M') {
        uint16_t next = uint16_t(mcb + Size(mcb) + 1);
        if (!IsFree(next)) break;
        uint8_t type = mem_.Byte({next, 0});
        if (type != 'M' && type != 'Z') break;
        mem_.SetWord({mcb, 3}, uint16_t(Size(mcb) + Size(next) + 1));
        mem_.SetByte({mcb, 0}, type);
    }
}

void Arena::Split(uint16_t mcb, uint16_t paras) {
    uint16_t size = Size(mcb);
    if (paras >= size) return;
    uint16_t rest = uint16_t(mcb + paras + 1);
    WriteMcb(mem_, rest, char(mem_.Byte({mcb, 0})), 0, uint16_t(size - paras - 1));
    mem_.SetByte({mcb, 0}, 'M');
    mem_.SetWord({mcb, 3}, paras);
}

uint16_t Arena::Allocate(uint16_t paras, uint16_t owner, uint16_t& seg, uint16_t& largest) {
    std::vector<uint16_t> mcbs;
    if (!Chain(mcbs)) return doserr::kArenaTrashed;
    largest = 0;
    for (size_t i = 0; i < mcbs.size(); ++i) {
        uint16_t mcb = mcbs[i];
        if (!IsFree(mcb)) continue;
        // Joining removes only headers after this one from the chain.
        Absorb(mcb);
        Chain(mcbs);
        uint16_t size = Size(mcb);
        if (size >= paras) {
            Split(mcb, paras);
            mem_.SetWord({mcb, 1}, owner);
            seg = uint16_t(mcb + 1);
            return doserr::kOk;
        }
        largest = std::max(largest, size);
    }
    return doserr::kNotEnoughMemory;
}

uint16_t Arena::Free(uint16_t seg) {
    std::vector<uint16_t> mcbs;
    if (!Chain(mcbs)) return doserr::kArenaTrashed;
    uint16_t mcb = uint16_t(seg - 1);
    if (!std::binary_search(mcbs.begin(), mcbs.end(), mcb)) return doserr::kInvalidBlock;
    mem_.SetWord({mcb, 1}, 0);
    return doserr::kOk;
}

uint16_t Arena::Resize(uint16_t seg, uint16_t paras, uint16_t& largest) {
    std::vector<uint16_t> mcbs;
    if (!Chain(mcbs)) return doserr::kArenaTrashed;
    uint16_t mcb = uint16_t(seg - 1);
    if (!std::binary_search(mcbs.begin(), mcbs.end(), mcb)) return doserr::kInvalidBlock;
    uint16_t before = Size(mcb);
    if (paras > before) Absorb(mcb);
    if (paras > Size(mcb)) {
        largest = Size(mcb);
        Split(mcb, before);  // give back what was joined for nothing
        return doserr::kNotEnoughMemory;
    }
    Split(mcb, paras);
    return doserr::kOk;
}

}  // namespace pc::dosimpl
