/*
 * Keeps two copies of the pin function planes: writes land in the first, and the falling edge of
 * the control bit copies it whole into the second, the one function() decodes.
 */
#include "iomux.h"

namespace sim {

uint32_t IomuxModel::read(uint32_t offset)
{
    // Twelve bytes per group, four per plane: offset 0x1C is 28, so group 2, plane 1.
    if (offset < kPlanesEnd) return planes_[offset / 12][(offset % 12) / 4];
    if (offset == kCtrl) return ctrl_;
    guestError(offset, 0, "read of a reserved register");
    return 0;
}

void IomuxModel::write(uint32_t offset, uint32_t value)
{
    if (offset < kPlanesEnd) {
        planes_[offset / 12][(offset % 12) / 4] = value;
        return;
    }
    if (offset != kCtrl) {
        guestError(offset, value, "write to a reserved register");
        return;
    }
    if ((value & ~1u) != 0) guestError(offset, value, "reserved bits of RegCtrl written as 1");
    const bool was = (ctrl_ & 1u) != 0;
    const bool now = (value & 1u) != 0;
    // Bit 0 can only be 1 after a rising edge from 0, so every falling edge
    // ends a whole 0, 1, 0 pulse.
    if (was && !now) {
        effective_ = planes_;
        ++pulses_;
    }
    ctrl_ = value & 1u;
}

int IomuxModel::function(int pin) const
{
    // Pin 37 is bit 5 of group 1; set in planes 0 and 2 only, it gives 1 + 4 = function 5.
    const auto &g = effective_[pin / 32];
    const uint32_t bit = 1u << (pin % 32);
    return ((g[0] & bit) ? 1 : 0) | ((g[1] & bit) ? 2 : 0) | ((g[2] & bit) ? 4 : 0);
}

void IomuxModel::reset()
{
    planes_ = {};
    effective_ = {};
    ctrl_ = 0;
    pulses_ = 0;
}

}  // namespace sim
