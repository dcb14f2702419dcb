// Clock and reset controller (RCT) at 0xEC170000.
//
// What the block does, as far as this program uses it:
// - Each of the ten PLLs has a control register, a second and a third
//   control register, a fraction register and, for some, a prescaler and a
//   postscaler. They are plain latches: every register reads back exactly
//   the word last written; the PLL's output follows from those words (the
//   firmware computes it, nothing here does).
// - The reference selections (ClkRefSel, ExtClkSrc, ExtClkSrcFromVIN,
//   UseCommonVOClk) latch likewise.
// - UartDivider, the pin drive strengths (IoCtrlGpioDS, 0x314-0x330) and
//   SoftReset1 latch; every write to SoftReset1 is also handed to
//   onSoftReset1, through which the blocks it resets take the reset.
//
// Stated choices where the block's description is silent:
// - Reset values: every register 0. So every PLL starts running (not
//   powered down, not in reset or bypass) with multiplier 1 and no dividers,
//   that is at the 24 MHz reference, every reference selection selects the
//   24 MHz reference, and no soft reset is asserted. A test can preset a
//   register (a PLL already at its target, or powered down) before the run.
// - Offsets of the window that no register of this program's description
//   covers still latch, but every access to one is a guest error.
#pragma once

#include <array>
#include <functional>

#include "../mmio_model.h"

namespace sim {

class RctModel final : public MmioModel {
public:
    static constexpr uint32_t kBase = 0xEC170000;
    static constexpr uint32_t kSize = 0x538;
    enum : uint32_t {
        kUartDivider = 0x038,
        kSoftReset1 = 0x074,
        kIoCtrlGpioDS = 0x314,  // 4 groups x {DS0, DS1}
    };

    // Register addresses (offsets) of one PLL; 0 for "none" where a PLL has
    // no fraction register or scaler (offset 0 itself is the core PLL's
    // control register, which is never absent).
    struct PllRegs {
        const char *name;
        uint32_t ctrl, ctrl2, ctrl3, fraction, prescaler, postscaler;
    };
    // Indexed like the firmware's PLL index (LCD, SD, sensor, image
    // processor, DDR I/O, core, audio, HDMI, Cortex, Ethernet).
    static const std::array<PllRegs, 10> kPlls;

    std::string_view name() const override { return "rct"; }
    uint32_t size() const override { return kSize; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    uint32_t word(uint32_t offset) const { return regs_.words.at(offset / 4); }
    // Sets a register now and as its reset value (a test's starting state).
    void preset(uint32_t offset, uint32_t value);

    // Called with the value of every write to SoftReset1.
    std::function<void(uint32_t value)> onSoftReset1;

private:
    static bool documented(uint32_t offset);

    struct Registers {
        std::array<uint32_t, kSize / 4> words{};
    } regs_;
    Registers presets_;
};

}  // namespace sim
