/*
 * Sends guest reads and writes to the peripheral model whose window holds the address, and answers
 * questions about the trace they leave. Bus::read and Bus::write find the model through route(),
 * draw the next sequence number and hand the access to BusTrace, which folds repeats into counted
 * records. The query methods unfold those counts again or merge accesses with cache operations by
 * sequence number. An access that no model claims goes to a callback and leaves no trace. Reads
 * also feed a counter that notices a guest polling a register that does not change.
 */
#include "bus.h"

#include <cstdio>

namespace sim {

namespace {
// Each access of the records that keep() accepts, one by one.
template <class Keep>
std::vector<BusAccess> accessesOf(std::span<const BusAccess> records, Keep keep)
{
    std::vector<BusAccess> out;
    for (const BusAccess &r : records) {
        if (!keep(r)) continue;
        for (uint32_t i = 0; i < r.count; ++i) {
            // A record with seq 10 and count 3 comes out as accesses 10, 11 and 12.
            out.push_back(r);
            out.back().seq += i;
            out.back().count = 1;
        }
    }
    return out;
}
}  // namespace

std::vector<BusAccess> BusTrace::inRange(uint32_t from, uint32_t to) const
{
    return accessesOf(accesses_, [=](const BusAccess &a) { return a.address >= from && a.address < to; });
}

std::vector<BusAccess> BusTrace::writesTo(uint32_t address) const
{
    return accessesOf(accesses_, [=](const BusAccess &a) { return a.write && a.address == address; });
}

std::vector<BusAccess> BusTrace::readsOf(uint32_t address) const
{
    return accessesOf(accesses_, [=](const BusAccess &a) { return !a.write && a.address == address; });
}

std::string BusTrace::truncationNote() const
{
    return "trace truncated after " + std::to_string(maxRecords_) + " records: " + std::to_string(unrecorded_) +
           " later accesses or cache operations not recorded";
}

std::optional<uint32_t> BusTrace::lastWrite(uint32_t address) const
{
    // A run holds one value for its whole count, so searching the records backwards finds the
    // latest write without unfolding them.
    for (auto it = accesses_.rbegin(); it != accesses_.rend(); ++it)
        if (it->write && it->address == address) return it->value;
    return std::nullopt;
}

std::string BusTrace::format(const BusAccess &a) const
{
    char line[112];
    int n = std::snprintf(line, sizeof line, "%llu %c%u 0x%08X 0x%08X",
                          static_cast<unsigned long long>(a.seq), a.write ? 'W' : 'R', a.size * 8,
                          a.address, a.value);
    if (a.count > 1)
        std::snprintf(line + n, sizeof line - n, " x%u (seq %llu-%llu)", a.count,
                      static_cast<unsigned long long>(a.seq),
                      static_cast<unsigned long long>(a.seq + a.count - 1));
    return line;
}

const char *cacheTraceOpName(CacheTraceOp op)
{
    switch (op) {
    case CacheTraceOp::InvalidateSetWay: return "DCISW";
    case CacheTraceOp::CleanSetWay: return "DCCSW";
    case CacheTraceOp::CleanInvalidateSetWay: return "DCCISW";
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
        // Merges two lists that are each in sequence order. Comparing only the first number of a
        // run is enough, because nothing else can fall inside a run.
        if (c == cacheOps_.end() || (a != accesses_.end() && a->seq < c->seq)) {
            if (a->address >= from && a->address < to) {
                if (a->write)
                    std::snprintf(line, sizeof line, "W 0x%08X 0x%X", a->address, a->value);
                else
                    std::snprintf(line, sizeof line, "R 0x%08X", a->address);
                out.insert(out.end(), a->count, line);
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
    if (truncated()) out.push_back(truncationNote());
    return out;
}

void Bus::attach(uint32_t base, MmioModel &model)
{
    models_.emplace_back(base, &model);
}

MmioModel *Bus::route(uint32_t address, uint32_t &offset) const
{
    for (const auto &[base, model] : models_) {
        // Subtracting the base instead of adding the size avoids overflow for a window at the top
        // of the address space. The first attached match wins.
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
        errors_.add({std::string(model->name()), offset, 0, "narrow read"});
    // Models are read in whole words and the wanted bytes are cut out afterwards: a byte read at
    // offset 6 reads the word at 4, shifts it right by 16 and keeps 8 bits.
    uint32_t word = model->read(offset & ~3u);
    uint32_t value = word >> (8 * (offset & 3u));
    if (size < 4) value &= (1u << (8 * size)) - 1u;
    trace_.record({seq_++, address, value, size, false});
    // A count of 0 means no run is open, so the first read after a write or cache operation starts
    // at 1. Testing for equality makes the callback fire once per run, and a limit of 0 matches no
    // count.
    if (pollReads_ != 0 && address == pollAddress_ && value == pollValue_) {
        if (++pollReads_ == hungPolls_ && onHungPoll) onHungPoll(address, value, pollReads_);
    } else {
        pollAddress_ = address;
        pollValue_ = value;
        pollReads_ = 1;
    }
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
    // A write may change what a polled register returns, so the run of identical reads ends here.
    pollReads_ = 0;
    trace_.record({seq_++, address, value, size, true});
    if (size != 4 && !model->narrowAccessAllowed())
        errors_.add({std::string(model->name()), offset, value, "narrow write"});
    model->write(offset, value);
}

}  // namespace sim
