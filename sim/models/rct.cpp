/*
 * Backs the clock and reset window with one array of words indexed by offset / 4. Reads and writes
 * first check the offset against the known registers, and a miss is reported but the access still
 * goes through to the array. A second array holds the preset words, and a reset copies it over the
 * live one. One register also passes its written value to a callback.
 */
#include "rct.h"

#include <algorithm>

namespace sim {

const std::array<RctModel::PllRegs, 10> RctModel::kPlls = {{
    //  name        ctrl   ctrl2  ctrl3  fraction prescaler postscaler
    {"vout_lcd", 0x0C0, 0x13C, 0x140, 0x0C4, 0x0C8, 0x0CC},
    {"sd", 0x4AC, 0x4B4, 0x4B8, 0x4B0, 0, 0},
    {"sensor", 0x024, 0x11C, 0x120, 0x028, 0x04C, 0x030},
    {"idsp", 0x0E4, 0x108, 0x10C, 0x0E8, 0, 0x1F4},
    {"ddrio", 0x0DC, 0x110, 0x114, 0x0E0, 0, 0},
    {"core", 0x000, 0x100, 0x104, 0x004, 0, 0},
    {"audio", 0x054, 0x124, 0x12C, 0x058, 0x060, 0x05C},
    {"hdmi", 0x164, 0x150, 0x154, 0x168, 0x170, 0},
    {"cortex", 0x264, 0x26C, 0x270, 0x268, 0, 0},
    {"enet", 0x520, 0x528, 0x52C, 0x524, 0, 0x534},
}};

namespace {

// Reference selection registers.
constexpr std::array<uint32_t, 8> kClockSources = {
    0x0A4,  // AudioRefClkCtrl0
    0x0A8,  // AudioExtClkCtrl
    0x0AC,  // HdmiRefClkCtrl
    0x0B4,  // AudioRefClkCtrl1
    0x0B8,  // VoutTvRefClkCtrl1
    0x0D0,  // VoutLcdRefClkCtrl1
    0x0D8,  // VoutLcdRefClkCtrl0
    0x1D4,  // VoutLcdUseVoutTvClk
};

}  // namespace

bool RctModel::documented(uint32_t offset)
{
    if (offset == kUartDivider || offset == kSoftReset1) return true;
    // Eight words, so 0x330 is the last one accepted and 0x334 falls through to the tests below.
    if (offset >= kIoCtrlGpioDS && offset < kIoCtrlGpioDS + 4 * 8) return true;
    if (std::find(kClockSources.begin(), kClockSources.end(), offset) != kClockSources.end())
        return true;
    for (const PllRegs &p : kPlls) {
        if (offset == p.ctrl || offset == p.ctrl2 || offset == p.ctrl3 || offset == p.fraction)
            return true;
        // A scaler entry of 0 means the PLL has none, so it must not match. Offset 0 is still
        // accepted, through the core PLL's ctrl entry above.
        if ((p.prescaler != 0 && offset == p.prescaler) ||
            (p.postscaler != 0 && offset == p.postscaler))
            return true;
    }
    return false;
}

uint32_t RctModel::read(uint32_t offset)
{
    if (!documented(offset)) guestError(offset, 0, "read of an undocumented register");
    return regs_.words[offset / 4];
}

void RctModel::write(uint32_t offset, uint32_t value)
{
    if (!documented(offset)) guestError(offset, value, "write to an undocumented register");
    regs_.words[offset / 4] = value;
    // Runs after the word is stored, so a callback that calls word() sees the new value. It fires
    // on every write, even one that repeats the old value.
    if (offset == kSoftReset1 && onSoftReset1) onSoftReset1(value);
}

void RctModel::reset()
{
    // Preset words survive a reset; the rest return to 0. The soft reset callback is not called
    // here.
    regs_ = presets_;
}

void RctModel::preset(uint32_t offset, uint32_t value)
{
    // The checked at() comes first: an offset outside the window throws before the unchecked index
    // below is reached.
    presets_.words.at(offset / 4) = value;
    regs_.words[offset / 4] = value;
}

}  // namespace sim
