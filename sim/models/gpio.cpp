#include "gpio.h"

namespace sim {

uint32_t GpioModel::read(uint32_t offset)
{
    if (offset == kIntStatus || offset == kIntStatusRaw) return pending_;
    return regs_[offset / 4];
}

void GpioModel::write(uint32_t offset, uint32_t value)
{
    if (offset == kIntStatus || offset == kIntStatusRaw) {
        guestError(offset, value, "write to a read-only status register");
        return;
    }
    if (offset == kIntClear) pending_ &= ~value;
    regs_[offset / 4] = value;
}

void GpioModel::reset()
{
    regs_.fill(0);
    pending_ = 0;
}

}  // namespace sim
