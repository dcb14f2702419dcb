/*
 * Holds one four-bit register, which flashDmaSelected() decodes; an access to another offset is
 * reported, reads as 0 and changes nothing.
 */
#include "i2s.h"

namespace sim {

uint32_t I2sModel::read(uint32_t offset)
{
    if (offset == kBitmuxMode24) return bitmux_;
    guestError(offset, 0, "read of an unmodelled register");
    return 0;
}

void I2sModel::write(uint32_t offset, uint32_t value)
{
    if (offset != kBitmuxMode24) {
        guestError(offset, value, "write to an unmodelled register");
        return;
    }
    if (value & ~0xFu) guestError(offset, value, "reserved bits of BitmuxMode24 written as 1");
    bitmux_ = value & 0xFu;
}

}  // namespace sim
