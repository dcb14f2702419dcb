#include "iomux.h"

namespace sim {

uint32_t IomuxModel::read(uint32_t offset)
{
    if (offset < 0x30) return planes_[offset / 12][(offset % 12) / 4];
    if (offset == kCtrl) return ctrl_;
    guestError(offset, 0, "read of a reserved register");
    return 0;
}

void IomuxModel::write(uint32_t offset, uint32_t value)
{
    if (offset < 0x30) {
        planes_[offset / 12][(offset % 12) / 4] = value;
        return;
    }
    if (offset != kCtrl) {
        guestError(offset, value, "write to a reserved register");
        return;
    }
    const bool was = (ctrl_ & 1u) != 0;
    const bool now = (value & 1u) != 0;
    if (!was && now) armed_ = true;
    if (was && !now && armed_) {
        effective_ = planes_;
        armed_ = false;
        ++pulses_;
    }
    ctrl_ = value;
}

int IomuxModel::function(int pin) const
{
    const auto &g = effective_[pin / 32];
    const uint32_t bit = 1u << (pin % 32);
    return ((g[0] & bit) ? 1 : 0) | ((g[1] & bit) ? 2 : 0) | ((g[2] & bit) ? 4 : 0);
}

void IomuxModel::reset()
{
    planes_ = {};
    effective_ = {};
    ctrl_ = 0;
    armed_ = false;
    pulses_ = 0;
}

}  // namespace sim
