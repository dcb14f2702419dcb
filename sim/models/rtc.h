// RTC block at 0xE8015020, as far as this program reaches it: the GPIO pull
// registers.
//
// What the block does:
// - GpioPullEn[4] (0x60-0x6C) and GpioPullDir[4] (0x74-0x80): one bit per
//   pin of group g (bit b for pin g x 32 + b), pull enable and pull
//   direction. They are latches that read back the word written.
//
// Stated choices where the block's description is silent:
// - Reset values: every pull register 0 (no pull enabled).
// - Every other offset of the window (0x00-0x5C and the word at 0x70) is not
//   modelled: any access to it is a guest error; reads give 0, writes are
//   dropped.
#pragma once

#include <array>

#include "../mmio_model.h"

namespace sim {

class RtcModel final : public MmioModel {
public:
    static constexpr uint32_t kBase = 0xE8015020;
    enum : uint32_t {
        kGpioPullEn = 0x60,
        kGpioPullDir = 0x74,
        kSize = 0x84,
    };

    std::string_view name() const override { return "rtc"; }
    uint32_t size() const override { return kSize; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    uint32_t pullEnable(int group) const { return regs_.pullEn[group]; }
    uint32_t pullDirection(int group) const { return regs_.pullDir[group]; }

private:
    // The pull register at an offset, or null for an offset with none.
    uint32_t *pullRegister(uint32_t offset);

    struct Registers {
        std::array<uint32_t, 4> pullEn{};
        std::array<uint32_t, 4> pullDir{};
    } regs_;
};

}  // namespace sim
