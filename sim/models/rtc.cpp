/*
 * Serves two banks of four pull registers. Reads and writes both find their word through one
 * lookup, and an offset it does not know becomes a guest error.
 */
#include "rtc.h"

namespace sim {

uint32_t *RtcModel::pullRegister(uint32_t offset)
{
    constexpr uint32_t kBytes = 4 * 4;
    if (offset >= kGpioPullEn && offset < kGpioPullEn + kBytes)
        return &regs_.pullEn[(offset - kGpioPullEn) / 4];
    // For example, 0x78 gives (0x78 - 0x74) / 4 = 1, so pullDir[1]. The word at 0x70 lies between
    // the banks and matches neither.
    if (offset >= kGpioPullDir && offset < kGpioPullDir + kBytes)
        return &regs_.pullDir[(offset - kGpioPullDir) / 4];
    return nullptr;
}

uint32_t RtcModel::read(uint32_t offset)
{
    if (uint32_t *reg = pullRegister(offset)) return *reg;
    guestError(offset, 0, "read of an unmodelled register");
    return 0;
}

void RtcModel::write(uint32_t offset, uint32_t value)
{
    if (uint32_t *reg = pullRegister(offset)) {
        *reg = value;
        return;
    }
    guestError(offset, value, "write to an unmodelled register");
}

void RtcModel::reset()
{
    regs_ = Registers{};
}

}  // namespace sim
