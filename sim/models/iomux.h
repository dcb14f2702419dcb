// Pin multiplexer at 0xE8016000. The three bit-plane registers of each group
// read back the value written; the function in effect on each pin changes
// only when the control bit is pulsed 0, 1, 0, and then takes the planes as
// they stand. Reset values: planes and control 0 (every pin function 0).
#pragma once

#include <array>

#include "../mmio_model.h"

namespace sim {

class IomuxModel final : public MmioModel {
public:
    static constexpr uint32_t kBase = 0xE8016000;
    static constexpr uint32_t kCtrl = 0xF0;

    std::string_view name() const override { return "iomux"; }
    uint32_t size() const override { return 0xF4; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    // Plane p (0 low, 1 mid, 2 high) of a group, as written.
    uint32_t plane(int group, int p) const { return planes_[group][p]; }
    // The alternate function in effect on a pin (0-113).
    int function(int pin) const;
    int pulses() const { return pulses_; }

private:
    std::array<std::array<uint32_t, 3>, 4> planes_{};
    std::array<std::array<uint32_t, 3>, 4> effective_{};
    uint32_t ctrl_ = 0;
    bool armed_ = false;  // the control bit went from 0 to 1
    int pulses_ = 0;
};

}  // namespace sim
