#include "vic.h"

namespace sim {

uint32_t VicModel::read(uint32_t offset)
{
    switch (offset) {
    case kIntEnable: return enable_;
    case kSense: return sense_;
    case kBothEdge: return bothEdge_;
    case kEvent: return event_;
    case kIntEnInt:
    case kSenseInt:
    case kSenseClrInt:
    case kBothEdgeInt:
    case kBothEdgeClrInt:
    case kEvtInt:
    case kEvtClrInt: return indexRegs_[offset / 4];
    case kRePrioritize: return rePrioritize_;
    default:
        if (offset >= kPriority0 && offset < kPriority0 + 24) return priority_[(offset - kPriority0) / 4];
        guestError(offset, 0, "read of an unmodelled register");
        return 0;
    }
}

void VicModel::write(uint32_t offset, uint32_t value)
{
    const uint32_t bit = 1u << (value & 0x1Fu);
    switch (offset) {
    case kIntEnInt: enable_ |= bit; break;
    case kSenseInt: sense_ |= bit; break;
    case kSenseClrInt: sense_ &= ~bit; break;
    case kBothEdgeInt: bothEdge_ |= bit; break;
    case kBothEdgeClrInt: bothEdge_ &= ~bit; break;
    case kEvtInt: event_ |= bit; break;
    case kEvtClrInt: event_ &= ~bit; break;
    case kRePrioritize: {
        const bool was = (rePrioritize_ & 1u) != 0;
        const bool now = (value & 1u) != 0;
        if (!was && now) armed_ = true;
        if (was && !now && armed_) {
            effective_ = priority_;
            armed_ = false;
            ++pulses_;
        }
        rePrioritize_ = value;
        return;
    }
    default:
        if (offset >= kPriority0 && offset < kPriority0 + 24) {
            priority_[(offset - kPriority0) / 4] = value;
            return;
        }
        guestError(offset, value, "write to an unmodelled register");
        return;
    }
    indexRegs_[offset / 4] = value;
}

uint32_t VicModel::priority(int line) const
{
    return (effective_[line / 6] >> ((line % 6) * 5)) & 0x1Fu;
}

void VicModel::reset()
{
    enable_ = sense_ = bothEdge_ = event_ = 0;
    indexRegs_.fill(0);
    priority_.fill(0);
    effective_.fill(0);
    rePrioritize_ = 0;
    armed_ = false;
    pulses_ = 0;
}

}  // namespace sim
