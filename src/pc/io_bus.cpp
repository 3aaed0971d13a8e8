#include "pc/io_bus.h"

#include <algorithm>

namespace pc {

void IoBus::Map(uint16_t first, uint16_t count, IoDevice* device) {
    ranges_.push_back({first, uint32_t(first) + count, device});
}

void IoBus::Unmap(IoDevice* device) {
    std::erase_if(ranges_, [&](const Range& r) { return r.device == device; });
}

const IoBus::Range* IoBus::Find(uint16_t port) const {
    for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it)
        if (port >= it->first && port < it->end) return &*it;
    return nullptr;
}

uint8_t IoBus::In(uint16_t port) {
    const Range* r = Find(port);
    return r ? r->device->Read(uint16_t(port - r->first)) : 0xFF;
}

void IoBus::Out(uint16_t port, uint8_t value) {
    if (const Range* r = Find(port)) r->device->Write(uint16_t(port - r->first), value);
}

}  // namespace pc
