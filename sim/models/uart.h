// UART at 0xE8005000, transmit side only.
//
// What the block does:
// - LineCtrl (0x0C) bit 7, DLAB, selects what offsets 0x00 and 0x04 reach:
//   with DLAB 0 the data register (a write sends its low byte) and the
//   interrupt enable register; with DLAB 1 the low and high divisor latches.
//   The latches are registers of their own: data and interrupt-enable writes
//   never change them, nor they those.
// - LineStatus (0x14) bit 6, TxEmpty: set while the transmitter holds no
//   byte. A byte written to the data register with DLAB 0 goes out on the
//   line, and the transmitter is busy until it has gone: TxEmpty reads 0.
// - A data byte written while the transmitter is busy is lost, as on the
//   chip (a guest error).
// - The transmit line reaches the console only through pin 40 on its UART0TX
//   function (see BoardWiring): a byte sent while the pin is on another
//   function goes out of the transmitter as usual (TxEmpty reads 0 after it)
//   but never reaches the console, and is a guest error naming the pin.
//   Every other byte is console output.
//
// Stated choices where the block's description is silent:
// - The machine has no clock, so time on the line is counted in reads of
//   LineStatus: after each byte the next kDefaultBusyPolls reads (or as many
//   as a test sets) see TxEmpty 0, the one after sees it 1. A wait that
//   looks once therefore sends into a busy transmitter.
// - Reset values: every register 0 (DLAB clear, divisor latches 0,
//   interrupt enable 0, ModemCtrl 0).
// - The divisor latches, interrupt enable, LineCtrl and ModemCtrl keep every
//   bit written (only the documented fields mean anything to the line).
// - There is no receiver: reading the data register gives 0.
// - The other registers of the block (0x08 and 0x18 up) are not modelled; any
//   access to them, and any write to the read-only LineStatus, is a guest
//   error.
#pragma once

#include <functional>
#include <string>

#include "../board_wiring.h"
#include "../mmio_model.h"

namespace sim {

class UartModel final : public MmioModel {
public:
    static constexpr uint32_t kBase = 0xE8005000;

    explicit UartModel(const BoardWiring &wiring) : wiring_(wiring) {}

    std::string_view name() const override { return "uart"; }
    uint32_t size() const override { return 0x100; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    static constexpr unsigned kDefaultBusyPolls = 2;
    // LineStatus reads that see the transmitter busy after each byte.
    void setBusyPolls(unsigned polls) { busyPolls_ = polls; }
    bool transmitterEmpty() const { return busyLeft_ == 0; }

    // The console text sent, its first kConsoleKept bytes (every byte still
    // goes to onByte); the rest are counted only.
    static constexpr size_t kConsoleKept = size_t{16} << 20;
    const std::string &console() const { return console_; }
    uint64_t consoleBytesNotKept() const { return consoleNotKept_; }
    void clearConsole()
    {
        console_.clear();
        consoleNotKept_ = 0;
    }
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
        kLineCtrl = 0x0C,
        kModemCtrl = 0x10,
        kLineStatus = 0x14,
    };
    static constexpr uint32_t kDlab = 1u << 7;
    static constexpr uint32_t kTxEmpty = 1u << 6;

    bool dlab() const { return (regs_.lineCtrl & kDlab) != 0; }

    struct Registers {
        uint32_t irqEnable = 0;
        uint32_t dividerLow = 0;
        uint32_t dividerHigh = 0;
        uint32_t lineCtrl = 0;
        uint32_t modemCtrl = 0;
    } regs_;
    const BoardWiring &wiring_;
    std::string console_;
    uint64_t consoleNotKept_ = 0;
    unsigned busyPolls_ = kDefaultBusyPolls;
    unsigned busyLeft_ = 0;  // LineStatus reads until the byte has gone
};

}  // namespace sim
