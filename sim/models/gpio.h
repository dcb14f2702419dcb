// One GPIO group block (32 pins, bit b for pin group x 32 + b).
//
// What the block does, as far as this program uses it:
// - PinLevel, PinDirection, PinMask and the interrupt set-up registers
//   (IntType, IntDualEdge, IntPolarity, IntEnable) are latches that read back
//   the word last written. None of them routes a pin: the multiplexer does
//   (see BoardWiring); the documents leave their electrical meaning open and
//   the model gives them none.
// - IntStatus and IntStatusRaw read the pins pending. The block has no pin
//   inputs in this machine: a test makes pins pending through raise().
//   Both are read-only.
// - A write to IntClear clears the pending bits written as 1.
// - Enable bit 0 switches the block on; bits 1-31 are reserved.
//
// Stated choices where the block's description is silent:
// - Reset values: every register 0, so the block starts disabled with no pin
//   pending.
// - IntClear keeps the word written: a read returns the last word written.
// - IntStatus is not gated by IntEnable (the program never sets it up); both
//   status registers show every pending pin.
// - Writing any register other than Enable while the block is disabled is a
//   guest error (the write still latches): the block must be switched on
//   before it is programmed.
// - Enable keeps bit 0 only; a 1 written to a reserved bit is a guest error.
// - The register at 0x18 is reserved; group 1 takes a word there (the value
//   is the chip's and means nothing to this model), in the other groups any
//   access to it is a guest error.
#pragma once

#include <array>

#include "../mmio_model.h"

namespace sim {

class GpioModel final : public MmioModel {
public:
    static constexpr std::array<uint32_t, 4> kBases = {0xE8009000, 0xE800A000, 0xE800E000,
                                                       0xE8010000};
    enum : uint32_t {
        kPinLevel = 0x00,
        kPinDirection = 0x04,
        kIntType = 0x08,
        kIntDualEdge = 0x0C,
        kIntPolarity = 0x10,
        kIntEnable = 0x14,
        kReserved = 0x18,
        kIntStatusRaw = 0x1C,
        kIntStatus = 0x20,
        kIntClear = 0x24,
        kPinMask = 0x28,
        kEnable = 0x2C,
        kCount = 12,
    };

    explicit GpioModel(int group) : group_(group) {}

    std::string_view name() const override { return names_[group_]; }
    uint32_t size() const override { return 0x30; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    // A register as the block holds it (status registers: the pins pending).
    uint32_t reg(uint32_t offset) const;
    bool enabled() const { return (regs_[kEnable / 4] & 1u) != 0; }
    // Makes pins pending, as their inputs would.
    void raise(uint32_t pins) { pending_ |= pins; }
    uint32_t pending() const { return pending_; }

private:
    static constexpr std::array<const char *, 4> names_ = {"gpio0", "gpio1", "gpio2", "gpio3"};
    static constexpr int kGroupWithReserved = 1;

    int group_;
    std::array<uint32_t, kCount> regs_{};
    uint32_t pending_ = 0;
};

}  // namespace sim
