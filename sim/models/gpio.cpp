/*
 * Serves one GPIO group from a word array, with the pending pins kept apart in a single mask that
 * both status offsets read, raise() fills and the clear register empties.
 */
#include "gpio.h"

namespace sim {

uint32_t GpioModel::reg(uint32_t offset) const
{
    if (offset == kIntStatus || offset == kIntStatusRaw) return pending_;
    return regs_[offset / 4];
}

uint32_t GpioModel::read(uint32_t offset)
{
    if (offset == kReserved && group_ != kGroupWithReserved) {
        guestError(offset, 0, "read of a reserved register");
        return 0;
    }
    return reg(offset);
}

void GpioModel::write(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case kIntStatus:
    case kIntStatusRaw:
        guestError(offset, value, "write to a read-only status register");
        return;
    case kEnable:
        if ((value & ~1u) != 0) guestError(offset, value, "reserved bits of Enable written as 1");
        regs_[kEnable / 4] = value & 1u;
        return;
    case kReserved:
        if (group_ != kGroupWithReserved) {
            guestError(offset, value, "write to a reserved register");
            return;
        }
        break;
    default:
        break;
    }
    // Enable has already returned above, so it can be written while the block is off. The report
    // does not stop the latch.
    if (!enabled()) guestError(offset, value, "register written while the block is disabled");
    // Pending 0x7 with 0x5 written leaves 0x2.
    if (offset == kIntClear) pending_ &= ~value;
    regs_[offset / 4] = value;
}

void GpioModel::reset()
{
    regs_.fill(0);
    pending_ = 0;
}

}  // namespace sim
