// One vectored interrupt controller (32 lines). The per-line state registers
// (enable, sense, both-edges, event) change only through the write-index
// registers, which set or clear the bit of the local line number written in
// bits 0-4. The write-index registers read back the last word written. The
// priority registers read back what was written; the priorities in effect
// latch from them when the re-prioritise bit is pulsed 0, 1, 0.
// Reset values: all 0.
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
    };

    explicit VicModel(int index) : index_(index) {}

    std::string_view name() const override { return names_[index_]; }
    uint32_t size() const override { return 148; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    uint32_t enabled() const { return enable_; }
    uint32_t sense() const { return sense_; }
    uint32_t bothEdge() const { return bothEdge_; }
    uint32_t event() const { return event_; }
    uint32_t priorityReg(int i) const { return priority_[i]; }
    // The priority in effect for a local line (latched by the last pulse).
    uint32_t priority(int line) const;
    int rePrioritizePulses() const { return pulses_; }

private:
    static constexpr std::array<const char *, 3> names_ = {"vic0", "vic1", "vic2"};
    int index_;
    uint32_t enable_ = 0, sense_ = 0, bothEdge_ = 0, event_ = 0;
    std::array<uint32_t, 0x70 / 4> indexRegs_{};  // last word written per offset
    std::array<uint32_t, 6> priority_{};
    std::array<uint32_t, 6> effective_{};
    uint32_t rePrioritize_ = 0;
    bool armed_ = false;
    int pulses_ = 0;
};

}  // namespace sim
