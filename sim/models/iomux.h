// Pin multiplexer at 0xE8016000.
//
// What the block does:
// - Each group g has three bit-plane registers at 12 x g (+0 low, +4 mid,
//   +8 high); bit b of the low, mid and high plane are bits 0, 1 and 2 of the
//   alternate-function number of pin g x 32 + b. The planes read back the
//   word written.
// - The function in effect on each pin changes only when RegCtrl (0xF0)
//   bit 0 is pulsed 0, 1, 0 ("to make newly written plane values take
//   effect"). Writing planes alone changes no pin. The function in effect is
//   what routes a pin (see BoardWiring).
//
// Stated choices where the block's description is silent:
// - The whole pulse applies, not its rising edge: at the falling edge
//   (1 -> 0) every pin takes the planes as they then stand, so planes
//   written while the bit is 1 are taken too. A rising edge alone, or a 0
//   written over 0, changes no pin.
// - Reset values: planes and RegCtrl 0, and every pin of the four groups in
//   function 0 (the documents give no reset function for any pin). So no
//   signal is routed until the program has set the planes and pulsed.
// - RegCtrl keeps bit 0 only; a 1 written to bits 1-31 is a guest error.
// - The 48 reserved words (0x30-0xEC) take no access: any is a guest error.
#pragma once

#include <array>

#include "../mmio_model.h"

namespace sim {

class IomuxModel final : public MmioModel {
public:
    static constexpr uint32_t kBase = 0xE8016000;
    static constexpr uint32_t kPlanesEnd = 0x30;
    static constexpr uint32_t kCtrl = 0xF0;

    std::string_view name() const override { return "iomux"; }
    uint32_t size() const override { return 0xF4; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    // Plane p (0 low, 1 mid, 2 high) of a group, as written.
    uint32_t plane(int group, int p) const { return planes_[group][p]; }
    // Plane p of a group as last taken by a control pulse.
    uint32_t planeInEffect(int group, int p) const { return effective_[group][p]; }
    // The alternate function in effect on a pin (0-113).
    int function(int pin) const;
    // Completed control pulses (0, 1, 0) since reset.
    int pulses() const { return pulses_; }

private:
    std::array<std::array<uint32_t, 3>, 4> planes_{};
    std::array<std::array<uint32_t, 3>, 4> effective_{};
    uint32_t ctrl_ = 0;
    int pulses_ = 0;
};

}  // namespace sim
