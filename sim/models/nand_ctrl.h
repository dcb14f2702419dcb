// NAND controller at 0xE0001100, inside the flash I/O controller (the two
// share one 4 KiB page; the bus routes by base and size).
//
// Registers (offsets from 0xE0001100):
//   0x20 Ctrl       read/write, reads back exactly what was written. Fields
//                   used: FlashChipSize 4-6, WriteProtect 9 (the controller's
//                   write-protect output: 1 = protected), WriteStatusUpdate
//                   10 (erase and program copy the chip's status byte into
//                   Status0), CopyEnable 20, ReadConfirm 22, ReadIDFour 23,
//                   PageAddrThree 24, ColumnAddrTwo 25, SpareEnable 26,
//                   SpareAddr 27, AddressHi 28-29.
//   0x24 Command    Command 0-3, Address 4-31. Writing a code starts it:
//                   2 reset, 9 block erase (row from Address and
//                   Ctrl.AddressHi), 10 READ ID. The Command field reads the
//                   code while the command runs and 0 once the controller is
//                   idle; the Address field reads back what was written.
//                   Page reads and programs write no code (the flash I/O DMA
//                   control word starts them), so during them Command reads 0.
//   0x28-0x3C Timing0-5   read/write latches; the bus time of every transfer
//                   is counted from them (write cycle TWP + TWH, read cycle
//                   TRP + TReh, in controller clocks at kControllerMhz).
//   0x40 Status     read-only: Status0 = the chip's status byte after an erase
//                   or program with WriteStatusUpdate 1; Status1-3 read 0.
//   0x44 ID         read-only: the first four ID bytes, first in bits 24-31.
//   0x50 Interrupt  CmdDoneInt bit 0: set when a command or page transfer
//                   finishes; writing 0 clears it.
//   0x5C ExtCtrl    read/write: SpareDouble 0, ReadIDFive 23.
//   0x60 ID5        read-only: the fifth ID byte after a five-byte READ ID.
// READ ID reads five bytes when ExtCtrl.ReadIDFive is 1 and Ctrl.ReadIDFour
// is 0, four bytes otherwise; ID5 changes only on a five-byte READ ID.
//
// The write-protect output reaches the part only through pin 54 on its
// NAND_WP function (see BoardWiring). Each command and page transfer sets
// the part's write-protect input as the operation reaches the part: the
// operation's Ctrl.WriteProtect while the pin carries it, undriven while it
// does not (the part then refuses to erase or program: its status shows it
// write-protected, see NandChip). An erase or a program while the pin does
// not carry the line is a guest error naming the pin. Resets, READ ID and
// page reads run as usual and are no error: the line only matters to a
// part's erase and program.
//
// Stated choices:
// - Reset values: every register 0, except RdCmdWord 0x00000030 and
//   PgCmdWord 0x00800010 (the standard command bytes the model always uses).
// - Guest errors: any access to 0x00-0x1C or past 0x60; writes to the
//   read-only Status, ID and ID5; writes to CopyAddr, Length, RdCmdWord and
//   PgCmdWord (copy-back and custom command bytes are not modelled, so such
//   a write has no effect); writing 1 to CmdDoneInt or to reserved bits of
//   Interrupt and ExtCtrl; a Command write with code 0 (no effect), with a
//   code other than 2, 9 and 10, or while an operation runs (ignored); an
//   erase with CopyEnable 1, with PageAddrThree 0 (the row would miss a
//   cycle) or with a row beyond the part (not erased, status unchanged).
// - An erase's Address field gives byte address bits 4-31; the chip takes
//   the row, and ignores the page bits within the block as a part does.
// - Status is not touched by an operation with WriteStatusUpdate 0.
// - Status, ID and ID5 hold the previous operation's result until the one in
//   flight finishes; reading them before that is a guest error (the driver
//   did not wait for the done bit).
#pragma once

#include <array>
#include <functional>

#include "../board_wiring.h"
#include "../mmio_model.h"
#include "../nand/nand_chip.h"
#include "flash_completion.h"

namespace sim {

class NandCtrlModel final : public MmioModel {
public:
    static constexpr uint32_t kBase = 0xE0001100;
    enum : uint32_t {
        kCtrl = 0x20,
        kCommand = 0x24,
        kTiming0 = 0x28,
        kTiming5 = 0x3C,
        kStatus = 0x40,
        kId = 0x44,
        kCopyAddr = 0x48,
        kLength = 0x4C,
        kInterrupt = 0x50,
        kRdCmdWord = 0x54,
        kPgCmdWord = 0x58,
        kExtCtrl = 0x5C,
        kId5 = 0x60,
    };
    // Ctrl bits.
    static constexpr uint32_t kDataBusWidthMask = 3u << 0;
    static constexpr uint32_t kWriteProtect = 1u << 9;
    static constexpr uint32_t kWriteStatusUpdate = 1u << 10;
    static constexpr uint32_t kCopyEnable = 1u << 20;
    static constexpr uint32_t kReadConfirm = 1u << 22;
    static constexpr uint32_t kReadIdFour = 1u << 23;
    static constexpr uint32_t kPageAddrThree = 1u << 24;
    static constexpr uint32_t kColumnAddrTwo = 1u << 25;
    static constexpr uint32_t kSpareEnable = 1u << 26;
    static constexpr uint32_t kSpareAddr = 1u << 27;
    static constexpr uint32_t kCtrlReserved = (0x1Fu << 11) | (3u << 30);
    // ExtCtrl bits.
    static constexpr uint32_t kSpareDouble = 1u << 0;
    static constexpr uint32_t kReadIdFive = 1u << 23;
    static constexpr uint32_t kCmdDoneInt = 1u << 0;
    enum : uint32_t { kCmdReset = 2, kCmdErase = 9, kCmdReadId = 10 };

    NandCtrlModel(NandChip &chip, FlashCompletion &completion, const BoardWiring &wiring)
        : chip_(chip), completion_(completion), wiring_(wiring)
    {
    }

    std::string_view name() const override { return "nand"; }
    uint32_t size() const override { return 0x100; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    // --- for the flash I/O controller, which runs the page transfers ---
    uint32_t ctrl() const { return regs_.ctrl; }
    uint32_t extCtrl() const { return regs_.extCtrl; }
    uint32_t chipSizeClass() const;  // what FlashChipSize must say for this chip
    void setStatus0(uint8_t status) { regs_.status = status; }
    // Sets the part's write-protect input for an operation run with this
    // Ctrl word, as the board carries the output to it; `writes` for an
    // erase or program, which the part refuses while the pin does not
    // carry the line (a guest error naming the pin and the operation).
    void driveWriteProtect(uint32_t ctrl, bool writes, std::string_view operation);
    // A command or transfer finished: CmdDoneInt and the flash I/O's flag.
    void commandDone();
    std::function<void()> onCommandDone;
    // Bus time of so many command/address, data-in and data-out cycles.
    uint64_t busNs(uint32_t commandCycles, uint32_t inBytes, uint32_t outBytes) const;
    // The controller clock the bus time is counted in: half the core PLL,
    // which main's clock set-up runs at 432 MHz.
    static constexpr uint32_t kControllerMhz = 216;

    uint32_t timing(int index) const { return regs_.timing[index]; }
    uint32_t status() const { return regs_.status; }
    uint32_t id() const { return regs_.id; }
    uint32_t id5() const { return regs_.id5; }

private:
    // A result register read before the operation in flight finished.
    void earlyRead(uint32_t offset, const char *reg);
    void startCommand(uint32_t value);
    void runErase(uint32_t command, uint32_t ctrl);
    void runReadId(uint32_t ctrl, uint32_t extCtrl);

    struct Registers {
        uint32_t ctrl = 0;
        uint32_t commandAddress = 0;  // bits 4-31 as written
        uint32_t runningCode = 0;     // reads in the Command field while busy
        std::array<uint32_t, 6> timing{};
        uint32_t status = 0;
        uint32_t id = 0;
        uint32_t copyAddr = 0;
        uint32_t length = 0;
        uint32_t interrupt = 0;
        uint32_t rdCmdWord = 0x00000030;
        uint32_t pgCmdWord = 0x00800010;
        uint32_t extCtrl = 0;
        uint32_t id5 = 0;
    } regs_;
    NandChip &chip_;
    FlashCompletion &completion_;
    const BoardWiring &wiring_;
};

}  // namespace sim
