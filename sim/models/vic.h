// One vectored interrupt controller (32 local lines).
//
// What the block does, as far as this program uses it:
// - Four per-line state registers: VicIntEnable (0x10), VicSense (0x24,
//   level when set, edge when clear), VicBothEdge (0x28) and VicEvent (0x2C,
//   high level or rising edge when set). They change only through the
//   write-index registers, each of which sets or clears the bit of the local
//   line number written in bits 0-4: VicIntEnINT (0x44) sets the enable bit;
//   VicIntSenseInt/ClrInt (0x54/0x58), VicIntBothEdgeInt/ClrInt (0x5C/0x60)
//   and VicIntEvtInt/ClrInt (0x64/0x68) set/clear the other three.
// - VicIntPriority[6] (0x74-0x88): six 5-bit fields each, local line l in
//   register l / 6 at bit (l % 6) x 5; bits 30-31 hold no field. The words
//   read back what was written; the priorities in effect latch from them
//   when VicIntRePrioritizeEn (0x70) bit 0 is pulsed 0, 1, 0 (on the falling
//   edge).
//
// Stated choices where the block's description is silent:
// - Reset values: every register 0 (no line enabled, every line edge
//   sensed, falling edge, priority 0).
// - The write-index registers read back the last word written.
// - A 1 written to bits 5-31 of a write-index register, to bits 30-31 of a
//   priority register or to bits 1-31 of VicIntRePrioritizeEn is a guest
//   error (the defined bits still take effect).
// - A direct write to a state register is a guest error and changes nothing.
// - Every other offset of the window is not modelled: any access to it is a
//   guest error.
#pragma once

#include <array>

#include "../mmio_model.h"

namespace sim {

class VicModel final : public MmioModel {
public:
    static constexpr std::array<uint32_t, 3> kBases = {0xE0003000, 0xE0010000, 0xE001C000};
    enum : uint32_t {
        kIntEnable = 0x10,
        kSense = 0x24,
        kBothEdge = 0x28,
        kEvent = 0x2C,
        kIntEnInt = 0x44,
        kSenseInt = 0x54,
        kSenseClrInt = 0x58,
        kBothEdgeInt = 0x5C,
        kBothEdgeClrInt = 0x60,
        kEvtInt = 0x64,
        kEvtClrInt = 0x68,
        kRePrioritize = 0x70,
        kPriority0 = 0x74,
        kPriorityEnd = 0x8C,
    };

    explicit VicModel(int index) : index_(index) {}

    std::string_view name() const override { return names_[index_]; }
    uint32_t size() const override { return 148; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    uint32_t enabled() const { return state_.enable; }
    uint32_t sense() const { return state_.sense; }
    uint32_t bothEdge() const { return state_.bothEdge; }
    uint32_t event() const { return state_.event; }
    uint32_t priorityReg(int i) const { return state_.priority[i]; }
    // The priority in effect for a local line (latched by the last pulse).
    uint32_t priority(int line) const;
    // Completed re-prioritise pulses (0, 1, 0) since reset.
    int rePrioritizePulses() const { return state_.pulses; }

private:
    static constexpr std::array<const char *, 3> names_ = {"vic0", "vic1", "vic2"};
    static bool isIndexRegister(uint32_t offset);

    struct State {
        uint32_t enable = 0, sense = 0, bothEdge = 0, event = 0;
        std::array<uint32_t, kRePrioritize / 4> indexRegs{};  // last word written per offset
        std::array<uint32_t, 6> priority{};
        std::array<uint32_t, 6> effective{};
        uint32_t rePrioritize = 0;
        int pulses = 0;
    };
    int index_;
    State state_;
};

}  // namespace sim
