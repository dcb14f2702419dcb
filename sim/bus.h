// The peripheral bus: routes guest MMIO accesses to the model that claims the
// address and records every access in a trace.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mmio_model.h"

namespace sim {

struct BusAccess {
    uint64_t seq;
    uint32_t address;
    uint32_t value;
    uint8_t size;  // bytes
    bool write;
};

// The data cache maintenance instructions and barriers the CPU executes, as
// the machine observes them (the outer cache's operations are MMIO writes).
enum class CacheTraceOp : uint8_t {
    InvalidateSetWay,     // DCISW
    InvalidateLine,       // DCIMVAC
    CleanLine,            // DCCMVAC
    CleanInvalidateLine,  // DCCIMVAC
    Barrier,              // DSB
};
const char *cacheTraceOpName(CacheTraceOp op);

// A run of one line operation over consecutive lines (count of them, 32
// bytes apart) with nothing else between them: one record.
struct CacheOpRecord {
    uint64_t seq;  // in the same order as the bus accesses
    CacheTraceOp op;
    uint32_t operand;  // the instruction's register: a virtual line address or set/way
    uint32_t phys;     // the physical address it names (operand for set/way, 0 for DSB)
    uint32_t count = 1;
};

class BusTrace {
public:
    void setEnabled(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }
    void record(const BusAccess &access)
    {
        if (enabled_) accesses_.push_back(access);
    }
    // Whether the operation extends the last record's run (and takes no
    // sequence number of its own).
    bool extendsRun(CacheTraceOp op, uint32_t operand, uint32_t phys, uint64_t seq)
    {
        if (!enabled_ || cacheOps_.empty()) return false;
        CacheOpRecord &last = cacheOps_.back();
        if (last.seq + 1 != seq || last.op != op || op == CacheTraceOp::Barrier ||
            op == CacheTraceOp::InvalidateSetWay || operand != last.operand + 32 * last.count ||
            phys != last.phys + 32 * last.count)
            return false;
        ++last.count;
        return true;
    }
    void record(const CacheOpRecord &op)
    {
        if (enabled_) cacheOps_.push_back(op);
    }
    void clear()
    {
        accesses_.clear();
        cacheOps_.clear();
    }
    // The MMIO accesses only.
    std::span<const BusAccess> all() const { return accesses_; }
    std::span<const CacheOpRecord> cacheOps() const { return cacheOps_; }
    // Everything recorded, in order, one line each: MMIO accesses whose
    // address lies in [from, to) as "W 0xADDRESS 0xVALUE" or "R 0xADDRESS",
    // cache operations as "DCCMVAC 0xOPERAND" (set/way and DSB likewise).
    std::vector<std::string> sequence(uint32_t from = 0, uint32_t to = 0xFFFFFFFF) const;
    // Accesses whose address lies in [from, to).
    std::vector<BusAccess> inRange(uint32_t from, uint32_t to) const;
    std::vector<BusAccess> writesTo(uint32_t address) const;
    std::vector<BusAccess> readsOf(uint32_t address) const;
    // The last value written to an address, if any.
    std::optional<uint32_t> lastWrite(uint32_t address) const;
    std::string format(const BusAccess &access) const;

private:
    bool enabled_ = true;
    std::vector<BusAccess> accesses_;
    std::vector<CacheOpRecord> cacheOps_;
};

class Bus {
public:
    void attach(uint32_t base, MmioModel &model);
    // The model that claims an address, and the offset in its window.
    MmioModel *route(uint32_t address, uint32_t &offset) const;
    std::span<const std::pair<uint32_t, MmioModel *>> models() const { return models_; }

    uint32_t read(uint32_t address, uint8_t size);
    void write(uint32_t address, uint32_t value, uint8_t size);

    BusTrace &trace() { return trace_; }
    const BusTrace &trace() const { return trace_; }

    // Accesses narrower than a word to a model that takes only words.
    const std::vector<GuestError> &guestErrors() const { return errors_; }

    void noteCacheOp(CacheTraceOp op, uint32_t operand, uint32_t phys)
    {
        if (trace_.extendsRun(op, operand, phys, seq_)) return;
        trace_.record(CacheOpRecord{seq_++, op, operand, phys});
    }

    // Called for an access no model claims.
    std::function<void(uint32_t address, bool write)> onUnclaimed;

private:
    std::vector<std::pair<uint32_t, MmioModel *>> models_;
    BusTrace trace_;
    uint64_t seq_ = 0;
    std::vector<GuestError> errors_;
};

}  // namespace sim
