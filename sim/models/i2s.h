// I2S block 0 at 0xE001A000: only its two flash-DMA selection bits.
//
// BitmuxMode24 (0x50): Multi24En bit 0, FdmaBurst bit 1, Reset_0 bit 2,
// DmaBootSel bit 3, bits 4-31 reserved. The flash DMA engine serves the
// flash I/O controller only while FdmaBurst and DmaBootSel are both 0.
//
// Stated choices:
// - Reset value 0x0000000A: the boot path leaves FdmaBurst and DmaBootSel
//   set, so a programmer has to clear them before its first flash transfer
//   (the flash I/O model records a transfer started with either bit set as a
//   guest error).
// - The four defined bits keep what is written; writing a reserved bit, and
//   any access to another offset of the block (its audio registers are not
//   modelled), is a guest error.
#pragma once

#include "../mmio_model.h"

namespace sim {

class I2sModel final : public MmioModel {
public:
    static constexpr uint32_t kBase = 0xE001A000;
    static constexpr uint32_t kBitmuxMode24 = 0x50;
    static constexpr uint32_t kFdmaBurst = 1u << 1;
    static constexpr uint32_t kDmaBootSel = 1u << 3;
    static constexpr uint32_t kResetValue = kFdmaBurst | kDmaBootSel;

    std::string_view name() const override { return "i2s"; }
    uint32_t size() const override { return 0x100; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override { bitmux_ = kResetValue; }

    bool flashDmaSelected() const { return (bitmux_ & (kFdmaBurst | kDmaBootSel)) == 0; }

private:
    uint32_t bitmux_ = kResetValue;
};

}  // namespace sim
