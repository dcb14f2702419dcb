// Flash DMA engine at 0xE0012000, descriptor mode: carries page data between
// guest memory and the flash I/O controller's FIFO data port (0xE0000000).
//
// Registers (offsets from 0xE0012000):
//   0x20C Spare.Status, 0x30C Main.Status   channel status words: Count 0-21
//                   (bytes moved), DmaDone 22, AddrError 23,
//                   BusReadWriteError 24 (main only), BusError 25, MemError 26,
//                   DescDmaDone 27, DescChainDone 28, DescAddrError 29,
//                   DescDmaError 30, DescMemError 31. Writing 0 clears; a
//                   write of anything else is a guest error.
//   0x280 SpareDesc, 0x380 MainDesc   descriptor addresses (read/write).
//   0x300 Main.Ctrl  writing Enable (31) with DescMode (30) arms the engine:
//                   it fetches both 24-byte descriptors from memory at once
//                   and waits for the flash I/O controller. Reads back what
//                   was written; Enable drops when the transfer ends.
//                   Writing 0 disarms an armed engine.
//   0x3A0 DsmCtrl    read/write latch (SpareJumpSize 0-3, MainJumpSize 4-7,
//                   DsmEnable 31); the flash I/O controller checks that it
//                   agrees with its own.
//   0x3F0 IrqStatus  Channel0 (bit 0) is the flash DMA's done bit. Read-only.
//
// A descriptor: pSrcAddr, pDestAddr, pNextDesc, pStatus, DataSize, Ctrl
// (StopOnError 0, IrqOnError 1, IrqOnDone 2, BusBlockSize 16-18,
// BusDataSize 19-20, NoBusAddrInc 21, ReadMem 22, WriteMem 23,
// EndOfChain 24; bits 3-15 and 25-31 reserved). The main descriptor's
// ReadMem/WriteMem give the direction of both channels, and its bus sizes
// are what the flash I/O controller's DmaCtrl must agree with; the spare
// channel runs with the main one, paced by the controller's spare split, so
// of its own Ctrl word only StopOnError, IrqOnError and IrqOnDone mean
// anything. On the flash side each descriptor names the FIFO port; the
// engine moves DataSize bytes on the memory side, page by page as the
// controller asks: main channel 2048 bytes a page, spare channel 64.
//
// Per channel, from its own descriptor's Ctrl word:
// - StopOnError: an AddrError, BusError or MemError stops the channel; the
//   rest of its data is not moved (an injected error strikes at its first
//   bus block, so such a channel moves nothing and counts 0 bytes). Without
//   it the channel reports the error and moves its data on.
// - IrqOnDone / IrqOnError: the channel's end sets IrqStatus.Channel0 only
//   when its descriptor asks for it, IrqOnError for an end with one of
//   those errors, IrqOnDone for any other. A transfer whose descriptors ask
//   for neither ends without Channel0: a driver polling it waits for ever.
//
// When the transfer ends, in this order: each channel's status word
// (DmaDone, DescDmaDone, DescChainDone, the byte count, and any injected
// error bits) goes to its register and to the word its descriptor's pStatus
// names; Main.Ctrl's Enable drops; then IrqStatus.Channel0 is set as the
// descriptors ask.
//
// Stated choices:
// - Channel0 stands for the transfer's completion (of the main channel, or
//   of the spare one when only its descriptor asks), which software
//   acknowledges through the main channel's status register: it clears
//   when Main.Status is written and when the engine is armed again.
//   IrqStatus itself takes no writes; a write is a guest error.
// - Guest errors, each recorded when the engine is armed: a descriptor
//   address not a multiple of 8; a memory-side buffer address not a
//   multiple of 8 (the engine then uses the address rounded down to 8, as
//   its 8-byte bus does); a status word address not a multiple of 4; a
//   pNextDesc other than 0 (chains are not modelled); reserved Ctrl bits
//   set; a main Ctrl without EndOfChain, without NoBusAddrInc, or with
//   neither or both of ReadMem and WriteMem; a spare Ctrl with any field
//   beyond its three stop and interrupt bits; a flash side outside the FIFO port or a memory side outside RAM
//   (the transfer is then refused, see the flash I/O model); Enable without
//   DescMode (plain mode is not modelled); Main.Ctrl written while a
//   transfer is in flight; a write to the unused Count/Src/Dest registers of
//   either channel or to any offset not listed above; a read or clear of a
//   channel status while the armed transfer is in flight (its completion
//   was not waited for).
// - Reset values: every register 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../machine.h"
#include "../mmio_model.h"
#include "flash_completion.h"

namespace sim {

class FdmaModel final : public MmioModel {
public:
    static constexpr uint32_t kBase = 0xE0012000;
    enum : uint32_t {
        kSpareCount = 0x200,
        kSpareSrc = 0x204,
        kSpareDest = 0x208,
        kSpareStatus = 0x20C,
        kSpareDesc = 0x280,
        kMainCtrl = 0x300,
        kMainSrc = 0x304,
        kMainDest = 0x308,
        kMainStatus = 0x30C,
        kMainDesc = 0x380,
        kDsmCtrl = 0x3A0,
        kIrqStatus = 0x3F0,
    };
    // Channel status bits.
    static constexpr uint32_t kDmaDone = 1u << 22;
    static constexpr uint32_t kAddrError = 1u << 23;
    static constexpr uint32_t kBusReadWriteError = 1u << 24;
    static constexpr uint32_t kBusError = 1u << 25;
    static constexpr uint32_t kMemError = 1u << 26;
    static constexpr uint32_t kDescDmaDone = 1u << 27;
    static constexpr uint32_t kDescChainDone = 1u << 28;
    // Main.Ctrl bits.
    static constexpr uint32_t kEnable = 1u << 31;
    static constexpr uint32_t kDescMode = 1u << 30;
    // Descriptor Ctrl bits.
    static constexpr uint32_t kDescNoBusAddrInc = 1u << 21;
    static constexpr uint32_t kDescReadMem = 1u << 22;
    static constexpr uint32_t kDescWriteMem = 1u << 23;
    static constexpr uint32_t kDescEndOfChain = 1u << 24;

    // Descriptor Ctrl bits the engine honours per channel.
    static constexpr uint32_t kDescStopOnError = 1u << 0;
    static constexpr uint32_t kDescIrqOnError = 1u << 1;
    static constexpr uint32_t kDescIrqOnDone = 1u << 2;
    // The channel errors that end a channel's transfer (with StopOnError)
    // and count for IrqOnError.
    static constexpr uint32_t kTransferErrors = kAddrError | kBusError | kMemError;

    struct Channel {
        uint32_t memory = 0;      // memory side, rounded down to 8
        uint32_t size = 0;        // DataSize
        uint32_t statusAddr = 0;  // where the descriptor's status goes
        uint32_t ctrl = 0;        // the descriptor's Ctrl word
        // Whether an error with these status bits stops this channel.
        bool stopsOn(uint32_t status) const { return (ctrl & kDescStopOnError) && (status & kTransferErrors); }
        // Whether the channel's end, with these status bits, raises Channel0.
        bool interrupts(uint32_t status) const
        {
            return (ctrl & ((status & kTransferErrors) ? kDescIrqOnError : kDescIrqOnDone)) != 0;
        }
    };
    struct Armed {
        bool program = false;  // reads memory (towards the flash)
        bool usable = true;    // false: a side the engine cannot reach
        Channel main, spare;
    };

    FdmaModel(Machine &machine, FlashCompletion &completion) : machine_(machine), completion_(completion) {}

    std::string_view name() const override { return "fdma"; }
    uint32_t size() const override { return 0x3F4; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    // --- for the flash I/O controller ---
    const std::optional<Armed> &armed() const { return armed_; }
    uint32_t dsmCtrl() const { return regs_.dsmCtrl; }
    std::vector<uint8_t> fetch(const Channel &ch, uint32_t offset, uint32_t n) const;
    void store(const Channel &ch, uint32_t offset, std::span<const uint8_t> bytes);
    // Ends the armed transfer: statuses, descriptor status words, Channel0
    // (as the descriptors ask, or always for a transfer the flash I/O
    // controller refused, so that a refusal never hangs a test).
    void finish(uint32_t mainBytes, uint32_t spareBytes, uint32_t mainExtra, uint32_t spareExtra,
                bool refused = false);

    uint32_t mainStatus() const { return regs_.mainStatus; }
    uint32_t spareStatus() const { return regs_.spareStatus; }

private:
    // A channel status read or cleared before the armed transfer finished.
    void earlyAccess(uint32_t offset, const char *what);
    void arm(uint32_t value);
    void checkCaches();
    std::optional<Channel> loadDescriptor(uint32_t descAddr, bool isMain, bool &program, bool &usable);

    struct Registers {
        uint32_t spareStatus = 0;
        uint32_t spareDesc = 0;
        uint32_t mainCtrl = 0;
        uint32_t mainStatus = 0;
        uint32_t mainDesc = 0;
        uint32_t dsmCtrl = 0;
        uint32_t irqStatus = 0;
    } regs_;
    std::optional<Armed> armed_;
    Machine &machine_;
    FlashCompletion &completion_;
};

}  // namespace sim
