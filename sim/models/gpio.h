// One GPIO group block (32 pins). Every register is a latch that reads back
// what was written, except: IntStatus reads the pins pending (set by a test
// through raise(); the block has no pin inputs in this machine), and a write
// to IntClear clears the pending bits written as 1 and is kept, so a read of
// IntClear returns the last word written. Reset values: all 0.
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

    uint32_t reg(uint32_t offset) const { return regs_[offset / 4]; }
    void raise(uint32_t pins) { pending_ |= pins; }
    uint32_t pending() const { return pending_; }

private:
    static constexpr std::array<const char *, 4> names_ = {"gpio0", "gpio1", "gpio2", "gpio3"};
    int group_;
    std::array<uint32_t, kCount> regs_{};
    uint32_t pending_ = 0;
};

}  // namespace sim
