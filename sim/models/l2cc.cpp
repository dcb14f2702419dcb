/*
 * Models the cache controller's maintenance registers: each operation written is checked against a
 * running way invalidation, then passed to record(), which logs it and calls onOperation at once.
 * Guest errors here are reports only, so an operation that breaks a rule is still carried out. A
 * way invalidation stays pending until reads of its own register have used it up.
 */
#include "l2cc.h"

namespace sim {

uint32_t L2ccModel::read(uint32_t offset)
{
    switch (offset) {
    case kControl: return regs_.control;
    case kCacheSync: return 0;
    case kInvLinePA:
    case kCleanLinePA:
    case kCleanInvLinePA: return 0;
    case kInvWay:
        ++invWayReadsSeen_;
        // The nonzero way bits are themselves the pending flag, and only these reads count it
        // down: with 3 reads left, three reads return the bits and the fourth clears them and
        // returns 0.
        if (regs_.invWay != 0) {
            if (regs_.invWayReadsLeft > 0) {
                --regs_.invWayReadsLeft;
                return regs_.invWay;
            }
            regs_.invWay = 0;
        }
        return 0;
    default:
        guestError(offset, 0, "read of an unmodelled register");
        return 0;
    }
}

void L2ccModel::lineOp(Op op, uint32_t offset, uint32_t value)
{
    if (wayOperationPending())
        guestError(offset, value, "line operation while a way invalidation is in progress");
    record({op, value & ~31u});
}

void L2ccModel::record(const Operation &o)
{
    if (ops_.size() < kKeptOperations)
        ops_.push_back(o);
    else
        ++opsNotKept_;
    // Runs even when the log is full, so the controlled cache misses no operation.
    if (onOperation) onOperation(o);
}

void L2ccModel::write(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case kControl: regs_.control = value & 1u; break;
    case kCacheSync:
        if (wayOperationPending())
            guestError(offset, value, "cache sync while a way invalidation is in progress");
        record({Op::Sync, value});
        break;
    case kInvLinePA: lineOp(Op::InvalidateLine, offset, value); break;
    case kCleanLinePA: lineOp(Op::CleanLine, offset, value); break;
    case kCleanInvLinePA: lineOp(Op::CleanInvalidateLine, offset, value); break;
    case kInvWay:
        if (wayOperationPending())
            guestError(offset, value, "way invalidation while one is in progress");
        if ((value & ~kAllWays) != 0) guestError(offset, value, "way bits above the 16 ways");
        record({Op::InvalidateByWay, value});
        // Way bits of 0 leave nothing pending. A write during a running invalidation replaces its
        // bits and restarts the count.
        regs_.invWay = value & kAllWays;
        regs_.invWayReadsLeft = invWayReads_;
        break;
    default: guestError(offset, value, "write to an unmodelled register"); break;
    }
}

void L2ccModel::reset()
{
    regs_ = {};
    // The state chosen through setEnabled() outlives a reset.
    regs_.control = enabledAtReset_ ? 1u : 0u;
    ops_.clear();
    opsNotKept_ = 0;
    invWayReadsSeen_ = 0;
}

void L2ccModel::setEnabled(bool on)
{
    enabledAtReset_ = on;
    regs_.control = on ? 1u : 0u;
}

std::vector<L2ccModel::Operation> L2ccModel::lineOperations() const
{
    std::vector<Operation> out;
    for (const Operation &o : ops_)
        if (o.op == Op::InvalidateLine || o.op == Op::CleanLine ||
            o.op == Op::CleanInvalidateLine)
            out.push_back(o);
    return out;
}

}  // namespace sim
