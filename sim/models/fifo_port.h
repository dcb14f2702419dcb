// The flash FIFO data port window at 0xE0000000: the fixed flash-side
// address of every flash DMA descriptor. Page data pass through it between
// the flash I/O controller and the flash DMA engine, inside the models (the
// engine never issues bus accesses to it). The processor has no business
// there: any access to the window is a guest error and reads 0.
#pragma once

#include "../mmio_model.h"

namespace sim {

class FifoPortModel final : public MmioModel {
public:
    static constexpr uint32_t kBase = 0xE0000000;
    static constexpr uint32_t kSize = 0x1000;

    static bool contains(uint32_t address) { return address - kBase < kSize; }

    std::string_view name() const override { return "fifo"; }
    uint32_t size() const override { return kSize; }
    uint32_t read(uint32_t offset) override
    {
        guestError(offset, 0, "processor read of the flash FIFO data port");
        return 0;
    }
    void write(uint32_t offset, uint32_t value) override
    {
        guestError(offset, value, "processor write to the flash FIFO data port");
    }
    void reset() override {}
};

}  // namespace sim
