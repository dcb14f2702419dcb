// Flash I/O controller at 0xE0001000: runs page reads and page programs
// between the NAND chip (through the NAND controller's settings) and the
// flash DMA engine, with the 6-bit BCH ECC engine.
//
// Registers (offsets from 0xE0001000):
//   0x00 FioCtrl    RandomReadMode 1, EccEnable 2, StopOnError 3,
//                   SpareReadEnable 4, Bch8Bits 5, BchEnable 6, SDPresent 8,
//                   DmaRequest 16, DmaAck 17; read/write.
//   0x04 FioStatus  FlashCmdDoneInt bit 0: set with the NAND controller's
//                   CmdDoneInt; writing 0 clears it.
//   0x80 DmaCtrl    TxByteCount 0-21, BusXfrSize 22-23, BurstBlockSize 24-27,
//                   MemTarget 28-29, ReadMem 30, DmaEnable 31. A write with
//                   DmaEnable starts a page transfer; reads back what was
//                   written, DmaEnable dropping when the transfer ends.
//   0x84 DmaAddr    flash byte address bits 0-31 (main bytes only); reads
//                   back exactly what was written.
//   0x8C DmaStatus  XfrByteCount 0-21, DmaDone 24, AddrError 25, ReadError 26.
//   0xA0 DsmCtrl    SpareJumpSize 0-3, MainJumpSize 4-7, DsmEnable 31.
//   0xA4 EccRpt     EccRptBlock 0-14, EccFailed 30, EccCorrected 31.
//   DmaStatus and EccRpt are cleared by writing 0.
//
// A descriptor-mode transfer (DsmEnable 1) moves TxByteCount / 2112 whole
// pages from the page at byte address (Ctrl.AddressHi << 32) | DmaAddr: for
// each page 2048 main bytes through the main channel of the flash DMA and
// 64 spare bytes through its spare channel. ReadMem 1 programs, 0 reads.
// With EccEnable and BchEnable set (and Bch8Bits 0) the BCH engine runs:
// - program: for each 512-byte sector s the parity of main bytes
//   s*512..s*512+511 and spare bytes s*16..s*16+5 replaces spare bytes
//   s*16+6..s*16+15 (the bytes the controller owns) on the way to the chip;
// - read: each sector is checked; 1-6 bit errors are corrected in what is
//   delivered, more leave the data as the chip gave them. EccCorrected /
//   EccFailed report any sector so found, and EccRptBlock bit n marks
//   sector n of the transfer (counted from 0 over its pages, up to 15) as
//   having errors. A page that reads erased fails, as with any BCH engine;
//   a program leaves EccRpt 0.
// When the transfer ends: EccRpt, DmaStatus (DmaDone and the bytes moved),
// the NAND controller's Status0 (a program with WriteStatusUpdate 1: the
// chip's status byte after the last page, with FAIL set if any page failed)
// and the flash DMA's channel and descriptor statuses are final, and only
// then CmdDoneInt, FlashCmdDoneInt and (as its descriptors ask) the flash
// DMA's Channel0 are set.
// When each done bit clears: CmdDoneInt and FlashCmdDoneInt when written 0,
// Channel0 when Main.Status is written (see the flash DMA model), DmaDone
// with DmaStatus when written 0.
//
// Stated choices:
// - Reset value of FioCtrl 0x00000002: the controller comes out of reset in
//   random-read mode; a transfer started in it is a guest error.
// - Guest errors (each also says what the model did):
//   transfer-start checks: DmaEnable 0 in a DmaCtrl write (no effect); a
//   start while an operation runs (ignored); plain mode, DsmEnable 0 (not
//   modelled: refused); flash DMA not armed, or armed with descriptors it
//   cannot use; a TxByteCount that is 0 or not whole pages, a descriptor
//   DataSize that does not match the pages, a direction that differs from
//   the descriptors', an address not on a page boundary or pages beyond the
//   part (all refused); descriptor-mode jump sizes that do not match
//   512-byte sectors and 16-byte spare entries, or that differ from the
//   flash DMA's DsmCtrl; MemTarget not 0; a BusXfrSize or BurstBlockSize
//   that differs from the main descriptor's BusDataSize or BusBlockSize (the
//   two sides of the FIFO port must move the same words in the same bursts;
//   the model moves the data as usual); the I2S flash-DMA selection bits
//   not cleared; random-read mode on; NAND Ctrl with SpareEnable 0 or SpareAddr 1,
//   CopyEnable 1, PageAddrThree or ColumnAddrTwo 0, a bus width other than
//   8 bits, a FlashChipSize other than the part's (5 for 2 Gbit), ReadConfirm
//   0 on a read, ExtCtrl.SpareDouble on this 64-byte spare; EccEnable and
//   BchEnable not agreeing; Bch8Bits with ECC on (8-bit BCH needs 32 spare
//   bytes per sector: data move without ECC); StopOnError 1 (not modelled);
//   writes to reserved bits, to the read-only FioStatus bits other than a
//   clear, to DmaStatus or EccRpt with other than 0, and any access to an
//   offset not listed above; a read or clear of DmaStatus or EccRpt while
//   an operation is in flight (its completion was not waited for: the word
//   still holds the previous result, and a clear is overwritten when the
//   operation ends).
//   A refused transfer moves nothing and ends at once with AddrError in
//   DmaStatus and in both flash DMA channel statuses (and the done bits), so
//   the guest error shows in a test rather than as a hang.
// - The part's write-protect input follows the NAND Ctrl.WriteProtect bit of
//   the transfer while pin 54 carries it (see NandCtrlModel); a program
//   while it is 1, or while the pin does not carry it, leaves the array as
//   it was.
// - Injected transfer faults (transferFaults()): the first transfer (or
//   every one, when `once` is false) that starts at the given block and page
//   in the given direction gets the given bits ORed into the flash DMA
//   channel statuses, DmaStatus and EccRpt; the data move as usual, except
//   on a flash DMA channel whose descriptor has StopOnError and whose
//   injected bits hold a transfer error: that channel moves nothing (see
//   the flash DMA model), and a program then sends 0xFF in its place.
#pragma once

#include <cstdint>
#include <vector>

#include "../mmio_model.h"
#include "../nand/nand_chip.h"
#include "fdma.h"
#include "flash_completion.h"
#include "i2s.h"
#include "nand_ctrl.h"

namespace sim {

struct TransferFault {
    enum class Kind { Any, Read, Program };
    Kind kind = Kind::Any;
    uint32_t block = 0;
    uint32_t page = 0;
    uint32_t fdmaMainStatus = 0;   // bits ORed into Main.Status
    uint32_t fdmaSpareStatus = 0;  // bits ORed into Spare.Status
    uint32_t fioDmaStatus = 0;     // bits ORed into DmaStatus
    uint32_t eccReport = 0;        // bits ORed into EccRpt
    bool once = true;
};

class FioModel final : public MmioModel {
public:
    static constexpr uint32_t kBase = 0xE0001000;
    enum : uint32_t {
        kFioCtrl = 0x00,
        kFioStatus = 0x04,
        kDmaCtrl = 0x80,
        kDmaAddr = 0x84,
        kDmaStatus = 0x8C,
        kDsmCtrl = 0xA0,
        kEccRpt = 0xA4,
    };
    static constexpr uint32_t kRandomReadMode = 1u << 1;
    static constexpr uint32_t kEccEnable = 1u << 2;
    static constexpr uint32_t kStopOnError = 1u << 3;
    static constexpr uint32_t kSpareReadEnable = 1u << 4;
    static constexpr uint32_t kBch8Bits = 1u << 5;
    static constexpr uint32_t kBchEnable = 1u << 6;
    static constexpr uint32_t kFioCtrlDefined = 0x0003017Eu;
    static constexpr uint32_t kFioCtrlReset = kRandomReadMode;
    // DmaCtrl.
    static constexpr uint32_t kDmaEnable = 1u << 31;
    static constexpr uint32_t kDmaReadMem = 1u << 30;
    // DmaStatus.
    static constexpr uint32_t kDmaDone = 1u << 24;
    static constexpr uint32_t kAddrError = 1u << 25;
    static constexpr uint32_t kReadError = 1u << 26;
    // DsmCtrl.
    static constexpr uint32_t kDsmEnable = 1u << 31;
    // EccRpt.
    static constexpr uint32_t kEccFailed = 1u << 30;
    static constexpr uint32_t kEccCorrected = 1u << 31;

    FioModel(NandCtrlModel &nand, FdmaModel &fdma, I2sModel &i2s, NandChip &chip, FlashCompletion &completion);

    std::string_view name() const override { return "fio"; }
    uint32_t size() const override { return 0x100; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    std::vector<TransferFault> &transferFaults() { return faults_; }
    // Page transfers started since construction (refused ones included).
    uint64_t transfers() const { return transfers_; }

    uint32_t fioCtrl() const { return regs_.fioCtrl; }
    uint32_t dmaStatus() const { return regs_.dmaStatus; }
    uint32_t eccReport() const { return regs_.eccRpt; }
    uint32_t dsmCtrl() const { return regs_.dsmCtrl; }

private:
    struct Plan {
        bool program = false;
        bool ecc = false;
        uint32_t firstRow = 0;
        uint32_t pages = 0;
        uint32_t nandCtrl = 0;
        uint32_t byteCount = 0;
        FdmaModel::Armed dma;
        TransferFault injected;
    };

    // A result register read or cleared before the operation finished.
    void earlyAccess(uint32_t offset, const char *what);
    void startTransfer(uint32_t value);
    bool checkSettings(uint32_t value, bool program);
    void runTransfer(const Plan &plan);
    void refuse();
    TransferFault takeFault(bool program, uint32_t block, uint32_t page);

    struct Registers {
        uint32_t fioCtrl = kFioCtrlReset;
        uint32_t fioStatus = 0;
        uint32_t dmaCtrl = 0;
        uint32_t dmaAddr = 0;
        uint32_t dmaStatus = 0;
        uint32_t dsmCtrl = 0;
        uint32_t eccRpt = 0;
    } regs_;
    NandCtrlModel &nand_;
    FdmaModel &fdma_;
    I2sModel &i2s_;
    NandChip &chip_;
    FlashCompletion &completion_;
    std::vector<TransferFault> faults_;
    uint64_t transfers_ = 0;
};

}  // namespace sim
