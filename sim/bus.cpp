#include "bus.h"

#include <cstdio>

namespace sim {

std::vector<BusAccess> BusTrace::inRange(uint32_t from, uint32_t to) const
{
    std::vector<BusAccess> out;
    for (const auto &a : accesses_)
        if (a.address >= from && a.address < to) out.push_back(a);
    return out;
}

std::vector<BusAccess> BusTrace::writesTo(uint32_t address) const
{
    std::vector<BusAccess> out;
    for (const auto &a : accesses_)
        if (a.write && a.address == address) out.push_back(a);
    return out;
}

std::vector<BusAccess> BusTrace::readsOf(uint32_t address) const
{
    std::vector<BusAccess> out;
    for (const auto &a : accesses_)
        if (!a.write && a.address == address) out.push_back(a);
    return out;
}

std::optional<uint32_t> BusTrace::lastWrite(uint32_t address) const
{
    for (auto it = accesses_.rbegin(); it != accesses_.rend(); ++it)
        if (it->write && it->address == address) return it->value;
    return std::nullopt;
}

std::string BusTrace::format(const BusAccess &a) const
{
    char line[64];
    std::snprintf(line, sizeof line, "%llu %c%u 0x%08X 0x%08X",
                  static_cast<unsigned long long>(a.seq), a.write ? 'W' : 'R', a.size * 8,
                  a.address, a.value);
    return line;
}

const char *cacheTraceOpName(CacheTraceOp op)
{
    switch (op) {
    case CacheTraceOp::InvalidateSetWay: return "DCISW";
    case CacheTraceOp::InvalidateLine: return "DCIMVAC";
    case CacheTraceOp::CleanLine: return "DCCMVAC";
    case CacheTraceOp::CleanInvalidateLine: return "DCCIMVAC";
    case CacheTraceOp::Barrier: return "DSB";
    }
    return "?";
}

std::vector<std::string> BusTrace::sequence(uint32_t from, uint32_t to) const
{
    std::vector<std::string> out;
    auto a = accesses_.begin();
    auto c = cacheOps_.begin();
    char line[64];
    while (a != accesses_.end() || c != cacheOps_.end()) {
        if (c == cacheOps_.end() || (a != accesses_.end() && a->seq < c->seq)) {
            if (a->address >= from && a->address < to) {
                if (a->write)
                    std::snprintf(line, sizeof line, "W 0x%08X 0x%X", a->address, a->value);
                else
                    std::snprintf(line, sizeof line, "R 0x%08X", a->address);
                out.emplace_back(line);
            }
            ++a;
        } else {
            if (c->op == CacheTraceOp::Barrier)
                out.emplace_back("DSB");
            else {
                for (uint32_t i = 0; i < c->count; ++i) {
                    std::snprintf(line, sizeof line, "%s 0x%08X", cacheTraceOpName(c->op), c->operand + 32 * i);
                    out.emplace_back(line);
                }
            }
            ++c;
        }
    }
    return out;
}

void Bus::attach(uint32_t base, MmioModel &model)
{
    models_.emplace_back(base, &model);
}

MmioModel *Bus::route(uint32_t address, uint32_t &offset) const
{
    for (const auto &[base, model] : models_) {
        if (address >= base && address - base < model->size()) {
            offset = address - base;
            return model;
        }
    }
    return nullptr;
}

uint32_t Bus::read(uint32_t address, uint8_t size)
{
    uint32_t offset = 0;
    MmioModel *model = route(address, offset);
    if (model == nullptr) {
        if (onUnclaimed) onUnclaimed(address, false);
        return 0;
    }
    if (size != 4 && !model->narrowAccessAllowed())
        errors_.push_back({std::string(model->name()), offset, 0, "narrow read"});
    uint32_t word = model->read(offset & ~3u);
    uint32_t value = word >> (8 * (offset & 3u));
    if (size < 4) value &= (1u << (8 * size)) - 1u;
    trace_.record({seq_++, address, value, size, false});
    return value;
}

void Bus::write(uint32_t address, uint32_t value, uint8_t size)
{
    uint32_t offset = 0;
    MmioModel *model = route(address, offset);
    if (model == nullptr) {
        if (onUnclaimed) onUnclaimed(address, true);
        return;
    }
    trace_.record({seq_++, address, value, size, true});
    if (size != 4 && !model->narrowAccessAllowed())
        errors_.push_back({std::string(model->name()), offset, value, "narrow write"});
    model->write(offset, value);
}

}  // namespace sim
