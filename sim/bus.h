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

// One MMIO access, or a run of the same access repeated with nothing else
// between (a poll): count accesses with sequence numbers seq to
// seq + count - 1.
struct BusAccess {
    uint64_t seq;
    uint32_t address;
    uint32_t value;
    uint8_t size;  // bytes
    bool write;
    uint32_t count = 1;
};

// The data cache maintenance instructions and barriers the CPU executes, as
// the machine observes them (the outer cache's operations are MMIO writes).
enum class CacheTraceOp : uint8_t {
    InvalidateSetWay,     // DCISW
    CleanSetWay,          // DCCSW
    CleanInvalidateSetWay,  // DCCISW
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

// The bus trace: every MMIO access and cache operation in order, bounded
// however long a guest runs. Repeats of one access with nothing between
// them are one record with a count; past kMaxRecords records nothing more
// is recorded (truncated() says so, with how many went unrecorded).
class BusTrace {
public:
    static constexpr size_t kMaxRecords = size_t{1} << 22;  // about 100 MB

    // Every access recorded, one BusAccess each (a repeated access as many
    // times as it happened, each with its own seq and a count of 1): a view
    // over the records that copies nothing.
    class Accesses {
    public:
        class iterator {
        public:
            using value_type = BusAccess;
            using difference_type = std::ptrdiff_t;
            iterator() = default;
            iterator(const BusAccess *record, uint32_t repeat) : record_(record), repeat_(repeat) {}
            BusAccess operator*() const
            {
                BusAccess a = *record_;
                a.seq += repeat_;
                a.count = 1;
                return a;
            }
            iterator &operator++()
            {
                if (++repeat_ == record_->count) {
                    ++record_;
                    repeat_ = 0;
                }
                return *this;
            }
            iterator operator++(int)
            {
                iterator old = *this;
                ++*this;
                return old;
            }
            bool operator==(const iterator &) const = default;

        private:
            const BusAccess *record_ = nullptr;
            uint32_t repeat_ = 0;
        };
        Accesses(std::span<const BusAccess> records, uint64_t accesses) : records_(records), accesses_(accesses) {}
        iterator begin() const { return {records_.data(), 0}; }
        iterator end() const { return {records_.data() + records_.size(), 0}; }
        bool empty() const { return records_.empty(); }
        size_t size() const { return static_cast<size_t>(accesses_); }
        BusAccess front() const { return *begin(); }
        BusAccess back() const
        {
            BusAccess a = records_.back();
            a.seq += a.count - 1;
            a.count = 1;
            return a;
        }

    private:
        std::span<const BusAccess> records_;
        uint64_t accesses_;
    };

    void setEnabled(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }
    // Another bound than kMaxRecords (for tests of a full trace).
    void setMaxRecords(size_t records) { maxRecords_ = records; }
    void record(const BusAccess &access)
    {
        if (!enabled_) return;
        if (!accesses_.empty()) {
            BusAccess &last = accesses_.back();
            if (last.seq + last.count == access.seq && last.address == access.address &&
                last.value == access.value && last.write == access.write && last.size == access.size &&
                last.count != UINT32_MAX) {
                ++last.count;
                ++accessCount_;
                return;
            }
        }
        if (full()) {
            ++unrecorded_;
            return;
        }
        accesses_.push_back(access);
        ++accessCount_;
    }
    // Whether the operation extends the last record's run (and takes no
    // sequence number of its own).
    bool extendsRun(CacheTraceOp op, uint32_t operand, uint32_t phys, uint64_t seq)
    {
        if (!enabled_ || cacheOps_.empty()) return false;
        CacheOpRecord &last = cacheOps_.back();
        if (last.seq + 1 != seq || last.op != op || op == CacheTraceOp::Barrier ||
            op == CacheTraceOp::InvalidateSetWay || op == CacheTraceOp::CleanSetWay ||
            op == CacheTraceOp::CleanInvalidateSetWay || operand != last.operand + 32 * last.count ||
            phys != last.phys + 32 * last.count || last.count == UINT32_MAX)
            return false;
        ++last.count;
        return true;
    }
    void record(const CacheOpRecord &op)
    {
        if (!enabled_) return;
        if (full())
            ++unrecorded_;
        else
            cacheOps_.push_back(op);
    }
    void clear()
    {
        accesses_.clear();
        cacheOps_.clear();
        accessCount_ = 0;
        unrecorded_ = 0;
    }
    // The MMIO accesses only, one by one.
    Accesses all() const { return {accesses_, accessCount_}; }
    // The MMIO access records: a repeated access once, with its count.
    std::span<const BusAccess> records() const { return accesses_; }
    std::span<const CacheOpRecord> cacheOps() const { return cacheOps_; }
    // Whether the trace reached its bound and left accesses or cache
    // operations out, and how many.
    bool truncated() const { return unrecorded_ != 0; }
    uint64_t unrecorded() const { return unrecorded_; }
    // "trace truncated after N records: M later accesses or cache operations
    // not recorded".
    std::string truncationNote() const;
    // Everything recorded, in order, one line each: MMIO accesses whose
    // address lies in [from, to) as "W 0xADDRESS 0xVALUE" or "R 0xADDRESS"
    // (a repeated access once per time), cache operations as "DCCMVAC
    // 0xOPERAND" (set/way and DSB likewise); a truncated trace ends with
    // its truncationNote().
    std::vector<std::string> sequence(uint32_t from = 0, uint32_t to = 0xFFFFFFFF) const;
    // Accesses whose address lies in [from, to), one by one.
    std::vector<BusAccess> inRange(uint32_t from, uint32_t to) const;
    std::vector<BusAccess> writesTo(uint32_t address) const;
    std::vector<BusAccess> readsOf(uint32_t address) const;
    // The last value written to an address, if any.
    std::optional<uint32_t> lastWrite(uint32_t address) const;
    // "SEQ R32 0xADDRESS 0xVALUE", and for a record of a repeated access
    // " xCOUNT (seq FIRST-LAST)" after it.
    std::string format(const BusAccess &access) const;

private:
    bool full() const { return accesses_.size() + cacheOps_.size() >= maxRecords_; }

    bool enabled_ = true;
    size_t maxRecords_ = kMaxRecords;
    std::vector<BusAccess> accesses_;
    std::vector<CacheOpRecord> cacheOps_;
    uint64_t accessCount_ = 0;  // accesses the records stand for
    uint64_t unrecorded_ = 0;   // accesses and cache operations left out once full
};

class Bus {
public:
    // Reads of one register in a row that see no change, with no other
    // access between them, after which the guest counts as hung. Every wait
    // of the firmware ends after a few polls (the flash path's completion
    // after 3 by default, the transmitter after 2), and a million polls take
    // well under a second.
    static constexpr uint64_t kDefaultHungPolls = 1000000;

    void attach(uint32_t base, MmioModel &model);
    // The model that claims an address, and the offset in its window.
    MmioModel *route(uint32_t address, uint32_t &offset) const;
    std::span<const std::pair<uint32_t, MmioModel *>> models() const { return models_; }

    uint32_t read(uint32_t address, uint8_t size);
    void write(uint32_t address, uint32_t value, uint8_t size);

    BusTrace &trace() { return trace_; }
    const BusTrace &trace() const { return trace_; }

    // Accesses narrower than a word to a model that takes only words.
    const std::vector<GuestError> &guestErrors() const { return errors_.kept(); }
    const GuestErrorLog &guestErrorLog() const { return errors_; }

    void noteCacheOp(CacheTraceOp op, uint32_t operand, uint32_t phys)
    {
        pollReads_ = 0;
        if (trace_.extendsRun(op, operand, phys, seq_)) return;
        trace_.record(CacheOpRecord{seq_++, op, operand, phys});
    }

    // The hung-poll limit (0: none). The count starts again at each run.
    void setHungPolls(uint64_t reads) { hungPolls_ = reads; }
    uint64_t hungPolls() const { return hungPolls_; }
    void restartPollCount() { pollReads_ = 0; }

    // Called for an access no model claims.
    std::function<void(uint32_t address, bool write)> onUnclaimed;
    // Called once when a read makes hungPolls() reads of the address in a
    // row with the same value.
    std::function<void(uint32_t address, uint32_t value, uint64_t reads)> onHungPoll;

private:
    std::vector<std::pair<uint32_t, MmioModel *>> models_;
    BusTrace trace_;
    uint64_t seq_ = 0;
    GuestErrorLog errors_;
    // The current run of identical reads.
    uint32_t pollAddress_ = 0;
    uint32_t pollValue_ = 0;
    uint64_t pollReads_ = 0;
    uint64_t hungPolls_ = kDefaultHungPolls;
};

}  // namespace sim
