// UART at 0xE8005000, transmit side only: line control with the divisor
// latch access bit, the divisor latches apart from the data and interrupt
// enable registers, and a transmitter that is always empty (every byte leaves
// at once). Bytes written to the data register are the console.
#pragma once

#include <functional>
#include <string>

#include "../mmio_model.h"

namespace sim {

class UartModel final : public MmioModel {
public:
    static constexpr uint32_t kBase = 0xE8005000;

    std::string_view name() const override { return "uart"; }
    uint32_t size() const override { return 0x100; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    const std::string &console() const { return console_; }
    void clearConsole() { console_.clear(); }
    // Called with each byte as it is sent.
    std::function<void(char)> onByte;

    uint32_t dividerLow() const { return regs_.dividerLow; }
    uint32_t dividerHigh() const { return regs_.dividerHigh; }
    uint32_t lineCtrl() const { return regs_.lineCtrl; }
    uint32_t modemCtrl() const { return regs_.modemCtrl; }
    uint32_t irqEnable() const { return regs_.irqEnable; }

private:
    enum : uint32_t {
        kDataOrDivLow = 0x00,
        kIrqEnOrDivHigh = 0x04,
        kIntIdFifoCtrl = 0x08,
        kLineCtrl = 0x0C,
        kModemCtrl = 0x10,
        kLineStatus = 0x14,
    };
    static constexpr uint32_t kDlab = 1u << 7;
    static constexpr uint32_t kTxEmpty = 1u << 6;
    static constexpr uint32_t kTxHoldingEmpty = 1u << 5;

    bool dlab() const { return (regs_.lineCtrl & kDlab) != 0; }

    // Reset values: all 0 (no reset values are documented for this block).
    struct Registers {
        uint32_t irqEnable = 0;
        uint32_t dividerLow = 0;
        uint32_t dividerHigh = 0;
        uint32_t fifoCtrl = 0;
        uint32_t lineCtrl = 0;
        uint32_t modemCtrl = 0;
    } regs_;
    std::string console_;
};

}  // namespace sim
