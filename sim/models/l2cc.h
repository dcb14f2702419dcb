// Outer (L2) cache controller at 0xF0002000: an L2C-310, as far as its
// maintenance interface goes. The model keeps the registers' behaviour,
// records every maintenance operation, so a test can see which were issued,
// and hands each one to the cache it controls (the machine's data cache
// model, through onOperation).
//
// What the block does:
// - Control (0x100): bit 0 enables the cache. It reads 0 (off) after reset.
// - Cache Sync (0x730): a write drains the buffered operations; it reads 0
//   (no sync pending) since every operation is done at once.
// - Invalidate Line by PA (0x770), Clean Line by PA (0x7B0), Clean and
//   Invalidate Line by PA (0x7F0): a write runs the operation on the line
//   holding the physical address written (bits 0-4 ignored).
// - Invalidate by Way (0x77C): a write starts invalidating the ways whose
//   bits are set (16 ways, bits 0-15); the register reads back those bits
//   while the work goes on and 0 once it is done.
//
// Stated choices where the description leaves it open:
// - The way invalidation takes a configurable number of reads of the
//   register that still show the way bits (default 3) before it reads 0.
// - Writing any maintenance register while a way invalidation is still in
//   progress is a guest error (the controller would not take it); so are
//   way bits above bit 15 and accesses to registers not listed above.
// - A write to Control latches bit 0 only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "../mmio_model.h"

namespace sim {

class L2ccModel final : public MmioModel {
public:
    static constexpr uint32_t kBase = 0xF0002000;
    enum : uint32_t {
        kControl = 0x100,
        kCacheSync = 0x730,
        kInvLinePA = 0x770,
        kInvWay = 0x77C,
        kCleanLinePA = 0x7B0,
        kCleanInvLinePA = 0x7F0,
    };
    static constexpr uint32_t kAllWays = 0xFFFF;

    enum class Op { InvalidateLine, CleanLine, CleanInvalidateLine, Sync, InvalidateByWay };
    struct Operation {
        Op op;
        uint32_t value;  // line address (bits 0-4 cleared), way bits, or 1
        bool operator==(const Operation &) const = default;
    };

    std::string_view name() const override { return "l2cc"; }
    uint32_t size() const override { return 0x1000; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    // A test's starting state: the loader left the outer cache on (or off).
    void setEnabled(bool on);
    // How many reads of Invalidate by Way still show the way bits.
    void setInvalidateByWayReads(int reads) { invWayReads_ = reads; }

    bool enabled() const { return (regs_.control & 1u) != 0; }
    // The operations taken since reset, the first kKeptOperations of them;
    // the rest are counted only (a guest that never stops maintaining).
    static constexpr size_t kKeptOperations = size_t{1} << 20;
    const std::vector<Operation> &operations() const { return ops_; }
    uint64_t operationsNotKept() const { return opsNotKept_; }
    // The line operations only (no syncs, no way invalidations).
    std::vector<Operation> lineOperations() const;
    int invalidateByWayReads() const { return invWayReadsSeen_; }

    // Each operation as the controller takes it.
    std::function<void(const Operation &)> onOperation;

private:
    bool wayOperationPending() const { return regs_.invWay != 0; }
    void lineOp(Op op, uint32_t offset, uint32_t value);
    void record(const Operation &o);

    struct Registers {
        uint32_t control = 0;
        uint32_t invWay = 0;
        int invWayReadsLeft = 0;
    } regs_;
    bool enabledAtReset_ = false;
    int invWayReads_ = 3;
    int invWayReadsSeen_ = 0;
    std::vector<Operation> ops_;
    uint64_t opsNotKept_ = 0;
};

}  // namespace sim
