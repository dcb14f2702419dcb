/*
 * Keeps the enable, sense, edge and event bits of 32 interrupt lines, plus their priorities. The
 * guest changes the four bit masks by writing a line number to a set or clear register, never by
 * writing the mask itself. Priorities are written to one array and take effect only when a pulse
 * on the re-prioritise register copies them to a second array, which priority() reads.
 */
#include "vic.h"

namespace sim {

bool VicModel::isIndexRegister(uint32_t offset)
{
    switch (offset) {
    case kIntEnInt:
    case kSenseInt:
    case kSenseClrInt:
    case kBothEdgeInt:
    case kBothEdgeClrInt:
    case kEvtInt:
    case kEvtClrInt: return true;
    default: return false;
    }
}

uint32_t VicModel::read(uint32_t offset)
{
    switch (offset) {
    case kIntEnable: return state_.enable;
    case kSense: return state_.sense;
    case kBothEdge: return state_.bothEdge;
    case kEvent: return state_.event;
    case kRePrioritize: return state_.rePrioritize;
    default: break;
    }
    // indexRegs has a slot for each word below 0x70, so the highest index register, 0x68, lands in
    // slot 26 of 28.
    if (isIndexRegister(offset)) return state_.indexRegs[offset / 4];
    if (offset >= kPriority0 && offset < kPriorityEnd)
        return state_.priority[(offset - kPriority0) / 4];
    guestError(offset, 0, "read of an unmodelled register");
    return 0;
}

void VicModel::write(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case kIntEnable:
    case kSense:
    case kBothEdge:
    case kEvent:
        guestError(offset, value, "state register written directly");
        return;
    case kRePrioritize: {
        if ((value & ~1u) != 0)
            guestError(offset, value, "reserved bits of VicIntRePrioritizeEn written as 1");
        const bool was = (state_.rePrioritize & 1u) != 0;
        const bool now = (value & 1u) != 0;
        // Bit 0 is 1 only after a rising edge, so a falling edge ends a pulse.
        if (was && !now) {
            // All six words are latched together, so priorities written since the last pulse take
            // effect at once, here and not at their own writes.
            state_.effective = state_.priority;
            ++state_.pulses;
        }
        // Only bit 0 is kept, which the edge test on the next write relies on.
        state_.rePrioritize = value & 1u;
        return;
    }
    default: break;
    }

    if (offset >= kPriority0 && offset < kPriorityEnd) {
        if ((value & 0xC0000000u) != 0)
            guestError(offset, value, "bits 30-31 of a priority register written as 1");
        state_.priority[(offset - kPriority0) / 4] = value;
        return;
    }
    if (!isIndexRegister(offset)) {
        guestError(offset, value, "write to an unmodelled register");
        return;
    }

    if ((value & ~0x1Fu) != 0)
        guestError(offset, value, "bits 5-31 of a write-index register written as 1");
    const uint32_t bit = 1u << (value & 0x1Fu);
    switch (offset) {
    case kIntEnInt: state_.enable |= bit; break;
    case kSenseInt: state_.sense |= bit; break;
    case kSenseClrInt: state_.sense &= ~bit; break;
    case kBothEdgeInt: state_.bothEdge |= bit; break;
    case kBothEdgeClrInt: state_.bothEdge &= ~bit; break;
    case kEvtInt: state_.event |= bit; break;
    case kEvtClrInt: state_.event &= ~bit; break;
    default: break;
    }
    // Stores the word unmasked, so it reads back with any reserved bits that were written.
    state_.indexRegs[offset / 4] = value;
}

uint32_t VicModel::priority(int line) const
{
    return (state_.effective[line / 6] >> ((line % 6) * 5)) & 0x1Fu;
}

void VicModel::reset()
{
    // Clears the latched priorities and the pulse count as well. A pulse left half done is dropped
    // without latching anything.
    state_ = State{};
}

}  // namespace sim
