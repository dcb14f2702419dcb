/*
 * Runs page transfers between guest memory and the NAND chip. A DmaCtrl write reaches
 * startTransfer(), which checks the request against the NAND controller, I2S and flash DMA
 * settings, gathers what it needs in a Plan and hands runTransfer() to the completion object.
 * Software must therefore set DsmCtrl, the flash address and NAND Ctrl, and arm the flash DMA,
 * before it writes DmaCtrl. runTransfer() drives the chip page by page, applies BCH and publishes
 * the statuses. A refused request ends through refuse() by the same route, with error bits and no
 * data moved.
 */
#include "fio.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "../nand/bch.h"

namespace sim {

namespace {
constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kEccOwnedFrom = 6;  // spare entry bytes 6-15 hold the parity
}  // namespace

FioModel::FioModel(NandCtrlModel &nand, FdmaModel &fdma, I2sModel &i2s, NandChip &chip,
                   FlashCompletion &completion)
    : nand_(nand), fdma_(fdma), i2s_(i2s), chip_(chip), completion_(completion)
{
    // This hook is the one place that sets FioStatus bit 0; runTransfer() and refuse() leave the
    // bit alone and end with nand_.commandDone() instead. The lambda holds this, so the object
    // must not move while nand_ can still call it.
    nand_.onCommandDone = [this] { regs_.fioStatus |= 1u; };
}

void FioModel::reset()
{
    // Only the registers return to their defaults. The queued faults_ and the transfers_ count
    // outlive a reset.
    regs_ = {};
}

uint32_t FioModel::read(uint32_t offset)
{
    switch (offset) {
    case kFioCtrl: return regs_.fioCtrl;
    case kFioStatus:
        // Polling first lets a transfer that completes inside the poll show its done bit in this
        // same read.
        completion_.poll();
        return regs_.fioStatus;
    case kDmaCtrl: return regs_.dmaCtrl;
    case kDmaAddr: return regs_.dmaAddr;
    case kDmaStatus: earlyAccess(offset, "DmaStatus read"); return regs_.dmaStatus;
    case kDsmCtrl: return regs_.dsmCtrl;
    case kEccRpt: earlyAccess(offset, "EccRpt read"); return regs_.eccRpt;
    default: guestError(offset, 0, "read of an unmodelled register"); return 0;
    }
}

void FioModel::write(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case kFioCtrl:
        if (value & ~kFioCtrlDefined) guestError(offset, value, "reserved bits of FioCtrl written as 1");
        regs_.fioCtrl = value;
        break;
    case kFioStatus:
        if (value != 0) guestError(offset, value, "FioStatus written with other than 0");
        regs_.fioStatus = 0;
        break;
    case kDmaCtrl: startTransfer(value); break;
    case kDmaAddr: regs_.dmaAddr = value; break;
    case kDmaStatus:
        if (value != 0) guestError(offset, value, "DmaStatus written with other than 0");
        earlyAccess(offset, "DmaStatus cleared");
        regs_.dmaStatus = 0;
        break;
    case kDsmCtrl:
        if (value & 0x7FFFFF00u) guestError(offset, value, "reserved bits of DsmCtrl written as 1");
        regs_.dsmCtrl = value;
        break;
    case kEccRpt:
        if (value != 0) guestError(offset, value, "EccRpt written with other than 0");
        earlyAccess(offset, "EccRpt cleared");
        regs_.eccRpt = 0;
        break;
    default: guestError(offset, value, "write to an unmodelled register");
    }
}

void FioModel::earlyAccess(uint32_t offset, const char *what)
{
    // This only reports. The caller still returns or clears the register, so the guest goes on
    // with a value the running operation may yet overwrite.
    if (completion_.busy())
        guestError(offset, 0, std::string(what) +
                                  " while the operation is still running: its completion was not polled"
                                  " (the value is not final)");
}

// Finds the first queued fault for this direction, block and page, or returns a default one that
// matches nothing. startTransfer() asks only for the first page of a transfer, so a fault set on a
// later page of a multi-page transfer does not strike.
TransferFault FioModel::takeFault(bool program, uint32_t block, uint32_t page)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        const bool kindMatches = it->kind == TransferFault::Kind::Any ||
                                 (it->kind == TransferFault::Kind::Program) == program;
        if (!kindMatches || it->block != block || it->page != page) continue;
        // Copied before the erase, which would leave the iterator invalid.
        TransferFault f = *it;
        if (f.once) faults_.erase(it);
        return f;
    }
    return {};
}

// Reports every setting that disagrees but never stops the transfer; the result says only whether
// ECC runs. It reads fdma_.armed() without a test, so the caller must already know that the engine
// is armed.
bool FioModel::checkSettings(uint32_t value, bool program)
{
    const auto &g = chip_.geometry();
    const uint32_t sectorsPerPage = g.mainSize / kSectorSize;
    const uint32_t entry = g.spareSize / sectorsPerPage;
    const uint32_t dsm = regs_.dsmCtrl;
    // Jump sizes are powers of two. With 2048+64-byte pages there are four sectors, each with a
    // 16-byte spare entry, so the low byte of DsmCtrl must be 0x94: 9 for 512 and 4 for 16.
    if (((dsm >> 4) & 0xF) != static_cast<uint32_t>(std::countr_zero(kSectorSize)) ||
        (dsm & 0xF) != static_cast<uint32_t>(std::countr_zero(entry)))
        guestError(kDsmCtrl, dsm, "descriptor-mode jump sizes do not match 512-byte sectors and the spare entries");
    // Whole words are compared, so DsmEnable must agree as well as the jump sizes.
    if (dsm != fdma_.dsmCtrl())
        guestError(kDsmCtrl, dsm, "flash I/O and flash DMA DsmCtrl differ");
    if ((value >> 28) & 3) guestError(kDmaCtrl, value, "MemTarget not 0");
    // Both sides of the FIFO port move the same bus words in the same bursts.
    const uint32_t mainCtrl = fdma_.armed()->main.ctrl;
    // The same field sits at different positions in the two words: a size code of 2 is 0x00800000
    // in DmaCtrl and 0x00100000 in the descriptor's Ctrl.
    if (((value >> 22) & 3) != ((mainCtrl >> 19) & 3))
        guestError(kDmaCtrl, value, "DmaCtrl BusXfrSize differs from the flash DMA main descriptor's BusDataSize");
    if (((value >> 24) & 0xF) != ((mainCtrl >> 16) & 7))
        guestError(kDmaCtrl, value, "DmaCtrl BurstBlockSize differs from the flash DMA main descriptor's BusBlockSize");
    if (!i2s_.flashDmaSelected())
        guestError(kDmaCtrl, value, "transfer with the I2S flash-DMA selection bits still set");
    if (regs_.fioCtrl & kRandomReadMode) guestError(kFioCtrl, regs_.fioCtrl, "transfer in random-read mode");

    const uint32_t ctrl = nand_.ctrl();
    auto ctrlError = [&](const char *what) { guestError(kDmaCtrl, ctrl, std::string("NAND Ctrl: ") + what); };
    if (!(ctrl & NandCtrlModel::kSpareEnable)) ctrlError("SpareEnable 0 in descriptor mode");
    if (ctrl & NandCtrlModel::kSpareAddr) ctrlError("SpareAddr 1 in descriptor mode");
    if (ctrl & NandCtrlModel::kCopyEnable) ctrlError("CopyEnable 1");
    if (!(ctrl & NandCtrlModel::kPageAddrThree)) ctrlError("two row-address cycles on a part that needs three");
    if (!(ctrl & NandCtrlModel::kColumnAddrTwo)) ctrlError("one column-address cycle on a part that needs two");
    if (ctrl & NandCtrlModel::kDataBusWidthMask) ctrlError("bus width other than 8 bits");
    if (((ctrl >> 4) & 7) != nand_.chipSizeClass()) ctrlError("FlashChipSize does not match the part");
    if (!program && !(ctrl & NandCtrlModel::kReadConfirm)) ctrlError("read without ReadConfirm");
    if (nand_.extCtrl() & NandCtrlModel::kSpareDouble)
        guestError(kDmaCtrl, nand_.extCtrl(), "ExtCtrl.SpareDouble on a part with 16 spare bytes per sector");

    const uint32_t fc = regs_.fioCtrl;
    const bool eccOn = fc & kEccEnable, bchOn = fc & kBchEnable;
    if (eccOn != bchOn) guestError(kFioCtrl, fc, "EccEnable and BchEnable disagree (ECC off)");
    if (fc & kStopOnError) guestError(kFioCtrl, fc, "StopOnError set (not modelled)");
    // ECC needs both enables. With only one set, or with 8-bit BCH selected, the data still move
    // but parity is neither made nor checked.
    bool ecc = eccOn && bchOn;
    if (ecc && (fc & kBch8Bits)) {
        guestError(kFioCtrl, fc, "8-bit BCH on a part with 16 spare bytes per sector (data move without ECC)");
        ecc = false;
    }
    return ecc;
}

// Tests run from the cheapest refusal to the flash range, and each refusal still completes through
// refuse(), so the guest sees an end to it. Only a write without DmaEnable, or one made while
// busy, ends here without starting a completion.
void FioModel::startTransfer(uint32_t value)
{
    if (!(value & kDmaEnable)) {
        guestError(kDmaCtrl, value, "DmaCtrl written without DmaEnable (no effect)");
        regs_.dmaCtrl = value;
        return;
    }
    // Tested before dmaCtrl is stored, so an ignored write leaves the running transfer's register
    // value intact.
    if (completion_.busy()) {
        guestError(kDmaCtrl, value, "transfer started while an operation runs (ignored)");
        return;
    }
    regs_.dmaCtrl = value;
    // Refused transfers are counted too, as the refusals come later.
    ++transfers_;
    const auto &g = chip_.geometry();
    const bool program = (value & kDmaReadMem) != 0;
    const uint32_t count = value & 0x3FFFFF;

    auto refused = [&](const char *what) {
        guestError(kDmaCtrl, value, std::string(what) + " (transfer refused)");
        refuse();
    };
    if (!(regs_.dsmCtrl & kDsmEnable)) return refused("plain-mode transfer (not modelled)");
    const auto &armed = fdma_.armed();
    if (!armed) return refused("flash DMA not armed");
    if (!armed->usable) return refused("flash DMA armed with descriptors it cannot use");
    // TxByteCount covers main and spare bytes together. With 2048+64-byte pages, 4224 means two
    // pages, and the descriptors must then say 4096 and 128.
    if (count == 0 || count % g.pageSize()) return refused("TxByteCount not a whole number of pages");
    const uint32_t pages = count / g.pageSize();
    if (armed->program != program) return refused("direction differs from the flash DMA descriptors'");
    if (armed->main.size != pages * g.mainSize || armed->spare.size != pages * g.spareSize)
        return refused("descriptor DataSize does not match TxByteCount");
    // NAND Ctrl bits 28-29 supply address bits 32-33. With 1 there and DmaAddr 0x800, the address
    // is 0x100000800, which is row 0x200001 for 2048-byte pages.
    const uint64_t address = (uint64_t{(nand_.ctrl() >> 28) & 3} << 32) | regs_.dmaAddr;
    if (address % g.mainSize) return refused("flash address not on a page boundary");
    const uint64_t row = address / g.mainSize;
    // row is 64 bits wide, so the sum cannot wrap past the end of the part.
    if (row + pages > g.pages()) return refused("pages beyond the part");

    Plan plan;
    plan.ecc = checkSettings(value, program);
    plan.program = program;
    plan.firstRow = static_cast<uint32_t>(row);
    plan.pages = pages;
    plan.nandCtrl = nand_.ctrl();
    plan.byteCount = count;
    plan.dma = *armed;
    // Taken only after every refusal test has passed, so a refused transfer does not use up a
    // one-time fault.
    plan.injected = takeFault(program, plan.firstRow / g.pagesPerBlock, plan.firstRow % g.pagesPerBlock);
    // The lambda captures the plan by value because the local is gone once this function returns.
    completion_.start([this, plan] { runTransfer(plan); });
}

// Goes through the completion object like a real transfer, so the guest learns of the refusal by
// its usual polling. The final true makes finish() raise Channel0 even if nothing was armed.
void FioModel::refuse()
{
    completion_.start([this] {
        regs_.dmaStatus = kDmaDone | kAddrError;
        fdma_.finish(0, 0, FdmaModel::kAddrError, FdmaModel::kAddrError, true);
        regs_.dmaCtrl &= ~kDmaEnable;
        nand_.commandDone();
    });
}

void FioModel::runTransfer(const Plan &plan)
{
    const auto &g = chip_.geometry();
    const Bch6 &bch = Bch6::instance();
    const uint32_t sectorsPerPage = g.mainSize / kSectorSize;
    const uint32_t entry = g.spareSize / sectorsPerPage;
    nand_.driveWriteProtect(plan.nandCtrl, plan.program, "program");

    const TransferFault &f = plan.injected;
    // Without an injected error the status bits are 0 and neither channel stops. With one, a
    // channel stops only if its own descriptor sets StopOnError, so main may stop while spare
    // still moves.
    const bool mainStopped = plan.dma.main.stopsOn(f.fdmaMainStatus);
    const bool spareStopped = plan.dma.spare.stopsOn(f.fdmaSpareStatus);
    uint32_t eccRpt = 0;
    uint8_t lastStatus = 0;
    bool anyFail = false;
    std::vector<uint8_t> page(g.pageSize());
    // Two zero column bytes start at the beginning of the page; the row follows low byte first, so
    // row 0x012345 goes out as 45, 23, 01.
    auto sendAddress = [&](uint32_t row) {
        chip_.address(0);
        chip_.address(0);
        chip_.address(static_cast<uint8_t>(row));
        chip_.address(static_cast<uint8_t>(row >> 8));
        chip_.address(static_cast<uint8_t>(row >> 16));
    };

    for (uint32_t p = 0; p < plan.pages; ++p) {
        const uint32_t row = plan.firstRow + p;
        uint8_t *main = page.data();
        uint8_t *spare = page.data() + g.mainSize;
        if (plan.program) {
            // A stopped channel delivers nothing: the controller's buffer
            // keeps its erased state for those bytes.
            std::memset(page.data(), 0xFF, page.size());
            if (!mainStopped) {
                const auto m = fdma_.fetch(plan.dma.main, p * g.mainSize, g.mainSize);
                std::memcpy(main, m.data(), g.mainSize);
            }
            if (!spareStopped) {
                const auto s = fdma_.fetch(plan.dma.spare, p * g.spareSize, g.spareSize);
                std::memcpy(spare, s.data(), g.spareSize);
            }
            // Each codeword is a 512-byte sector plus the first 6 bytes of its spare entry. The
            // parity replaces bytes 6 onwards in the page buffer only, so whatever the guest put
            // there is not programmed and its memory stays unchanged.
            if (plan.ecc) {
                for (uint32_t sec = 0; sec < sectorsPerPage; ++sec) {
                    std::array<uint8_t, Bch6::kDataBytes> data;
                    std::memcpy(data.data(), main + sec * kSectorSize, kSectorSize);
                    std::memcpy(data.data() + kSectorSize, spare + sec * entry, kEccOwnedFrom);
                    const auto parity = bch.encode(data);
                    std::memcpy(spare + sec * entry + kEccOwnedFrom, parity.data(), parity.size());
                }
            }
            chip_.command(NandChip::kCmdProgram);
            sendAddress(row);
            chip_.dataIn(page);
            chip_.command(NandChip::kCmdProgramConfirm);
            chip_.command(NandChip::kCmdStatus);
            chip_.dataOut(std::span(&lastStatus, 1));
            chip_.addBusTime(nand_.busNs(9, g.pageSize(), 1));
            // lastStatus is overwritten by each page, so a failure is remembered separately.
            if (lastStatus & NandChip::kStatusFail) anyFail = true;
        } else {
            chip_.command(NandChip::kCmdRead);
            sendAddress(row);
            chip_.command(NandChip::kCmdReadConfirm);
            chip_.dataOut(page);
            chip_.addBusTime(nand_.busNs(7, 0, g.pageSize()));
            // Runs before the stores below, so the guest's buffers receive corrected data.
            if (plan.ecc) {
                for (uint32_t sec = 0; sec < sectorsPerPage; ++sec) {
                    std::array<uint8_t, Bch6::kDataBytes> data;
                    std::array<uint8_t, Bch6::kParityBytes> parity;
                    std::memcpy(data.data(), main + sec * kSectorSize, kSectorSize);
                    std::memcpy(data.data() + kSectorSize, spare + sec * entry, kEccOwnedFrom);
                    std::memcpy(parity.data(), spare + sec * entry + kEccOwnedFrom, parity.size());
                    const auto result = bch.decode(data, parity);
                    if (result.outcome == Bch6::Outcome::Clean) continue;
                    const uint32_t index = p * sectorsPerPage + sec;
                    // Only the first 15 sectors have their own bit. With four sectors a page, page
                    // 3 sector 2 is index 14 and gets bit 14; sector 3 is index 15 and shows only
                    // in the corrected or failed flag.
                    if (index < 15) eccRpt |= 1u << index;
                    if (result.outcome == Bch6::Outcome::Failed) {
                        eccRpt |= kEccFailed;
                        // A sector that cannot be corrected keeps the bytes read from the chip,
                        // and they are still stored to memory. The loop goes on, so one report can
                        // carry both the failed and the corrected flag.
                        continue;
                    }
                    eccRpt |= kEccCorrected;
                    std::memcpy(main + sec * kSectorSize, data.data(), kSectorSize);
                    std::memcpy(spare + sec * entry, data.data() + kSectorSize, kEccOwnedFrom);
                    std::memcpy(spare + sec * entry + kEccOwnedFrom, parity.data(), parity.size());
                }
            }
            // A stopped channel skips only its store; the chip read and the ECC report still cover
            // the whole page.
            if (!mainStopped) fdma_.store(plan.dma.main, p * g.mainSize, std::span(main, g.mainSize));
            if (!spareStopped) fdma_.store(plan.dma.spare, p * g.spareSize, std::span(spare, g.spareSize));
        }
    }
    // Folds in a failure from any page: if the first of two pages fails and the second passes, the
    // status still shows the failure.
    if (plan.program && (plan.nandCtrl & NandCtrlModel::kWriteStatusUpdate))
        nand_.setStatus0(static_cast<uint8_t>(lastStatus | (anyFail ? NandChip::kStatusFail : 0)));

    // The report and DmaStatus are written before finish() and commandDone() signal the end, so
    // software that sees a done bit reads final values.
    regs_.eccRpt = eccRpt | f.eccReport;
    regs_.dmaStatus = kDmaDone | (plan.byteCount & 0x3FFFFF) | f.fioDmaStatus;
    // A stopped channel counts 0 bytes; one that reports an error without stopping counts all of
    // them. finish() also disarms the engine, so it must follow the last fetch and store.
    fdma_.finish(mainStopped ? 0 : plan.pages * g.mainSize, spareStopped ? 0 : plan.pages * g.spareSize,
                 f.fdmaMainStatus, f.fdmaSpareStatus);
    regs_.dmaCtrl &= ~kDmaEnable;
    nand_.commandDone();
}

}  // namespace sim
