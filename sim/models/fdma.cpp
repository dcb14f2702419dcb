/*
 * Models the guest-visible registers of the flash DMA engine and the memory half of a flash
 * transfer. A Main.Ctrl write runs arm(), which loads both descriptors into armed_ and moves no
 * data. FioModel then checks armed(), moves pages through fetch() and store(), and calls finish().
 * That call publishes the results and empties armed_, so each new transfer needs a new Main.Ctrl
 * write. The completion object is shared with FioModel; its busy() together with armed_ tells this
 * model that a transfer is in flight.
 */
#include "fdma.h"

#include <cstring>

#include "fifo_port.h"

#include <string>

namespace sim {

namespace {
// The sum is taken in 64 bits so that it cannot wrap: address 0xFFFFFFF8 with size 24 would come
// out as 0x10 in 32 bits. A size of 0 passes for any address up to the end of RAM.
bool inRam(uint32_t address, uint32_t size)
{
    return uint64_t{address} + size <= Machine::kRamSize;
}
}  // namespace

void FdmaModel::reset()
{
    regs_ = {};
    armed_.reset();
}

uint32_t FdmaModel::read(uint32_t offset)
{
    switch (offset) {
    case kSpareStatus: earlyAccess(offset, "Spare.Status read"); return regs_.spareStatus;
    case kSpareDesc: return regs_.spareDesc;
    case kMainCtrl: return regs_.mainCtrl;
    case kMainStatus: earlyAccess(offset, "Main.Status read"); return regs_.mainStatus;
    case kMainDesc: return regs_.mainDesc;
    case kDsmCtrl: return regs_.dsmCtrl;
    case kIrqStatus:
        // Polled before the register is read, so that a completion which runs inside the poll
        // already shows in the value returned.
        completion_.poll();
        return regs_.irqStatus;
    case kSpareCount:
    case kSpareSrc:
    case kSpareDest:
    case kMainSrc:
    case kMainDest: return 0;
    default: guestError(offset, 0, "read of an unmodelled register"); return 0;
    }
}

void FdmaModel::earlyAccess(uint32_t offset, const char *what)
{
    // Arming alone does not make the completion busy, so a status touched between arming and the
    // start of the transfer is not reported.
    if (armed_ && completion_.busy())
        guestError(offset, 0, std::string(what) +
                                  " while the transfer is still running: its completion was not polled"
                                  " (the status is not final)");
}

void FdmaModel::write(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case kSpareStatus:
    case kMainStatus:
        // Any value clears the register; a non-zero one is reported but not stored.
        if (value != 0) guestError(offset, value, "channel status written with other than 0");
        earlyAccess(offset, offset == kMainStatus ? "Main.Status cleared" : "Spare.Status cleared");
        if (offset == kMainStatus) {
            regs_.mainStatus = 0;
            regs_.irqStatus &= ~1u;
        } else {
            regs_.spareStatus = 0;
        }
        break;
    case kSpareDesc: regs_.spareDesc = value; break;
    case kMainDesc: regs_.mainDesc = value; break;
    case kDsmCtrl:
        // The mask spares bits 0-7 and 31, the defined fields. The value is latched as written
        // even when reported, because FioModel compares the whole word with its own DsmCtrl.
        if (value & 0x7FFFFF00u) guestError(offset, value, "reserved bits of DsmCtrl written as 1");
        regs_.dsmCtrl = value;
        break;
    case kMainCtrl: arm(value); break;
    case kIrqStatus: guestError(offset, value, "write to the read-only IrqStatus"); break;
    case kSpareCount:
    case kSpareSrc:
    case kSpareDest:
    case kMainSrc:
    case kMainDest:
        guestError(offset, value, "write to a plain-mode register (plain mode is not modelled)");
        break;
    default: guestError(offset, value, "write to an unmodelled register");
    }
}

// Only a write with both Enable and DescMode leaves armed_ set. Any other accepted write empties
// it, though the value still reads back from mainCtrl. A write during a running transfer changes
// nothing, so finish() still finds the descriptors it started with.
void FdmaModel::arm(uint32_t value)
{
    if (completion_.busy() && armed_) {
        guestError(kMainCtrl, value, "Main.Ctrl written while a transfer is in flight (ignored)");
        return;
    }
    regs_.mainCtrl = value;
    if (!(value & kEnable)) {
        if (!armed_) guestError(kMainCtrl, value, "engine disabled while not armed (no effect)");
        armed_.reset();
        return;
    }
    if (!(value & kDescMode)) {
        guestError(kMainCtrl, value, "plain-mode start (plain mode is not modelled)");
        armed_.reset();
        return;
    }
    if (value & 0x3FFFFFFFu) guestError(kMainCtrl, value, "descriptor-mode start with channel fields set");
    regs_.irqStatus &= ~1u;
    checkCaches();
    Armed a;
    bool program = false, usable = true;
    // The main descriptor goes first because it alone sets the direction, which spareProgram then
    // carries into the spare load. Both calls share usable and only ever clear it, so one bad
    // descriptor spoils the pair.
    auto main = loadDescriptor(regs_.mainDesc, true, program, usable);
    bool spareProgram = program;
    auto spare = loadDescriptor(regs_.spareDesc, false, spareProgram, usable);
    a.program = program;
    a.usable = usable && main && spare;
    if (main) a.main = *main;
    if (spare) a.spare = *spare;
    // An unusable pair is still armed. FioModel then refuses the transfer and completes it with
    // error bits, so a guest waiting for the end gets one.
    armed_ = a;
}

// Returns nothing only when the descriptor itself lies outside RAM. Later problems are reported,
// and some clear usable, but a Channel still comes back, so one arming reports them all.
std::optional<FdmaModel::Channel> FdmaModel::loadDescriptor(uint32_t descAddr, bool isMain, bool &program,
                                                            bool &usable)
{
    const char *which = isMain ? "main descriptor" : "spare descriptor";
    const uint32_t reg = isMain ? kMainDesc : kSpareDesc;
    if (descAddr % 8) guestError(reg, descAddr, std::string(which) + " not 8-byte aligned");
    if (!inRam(descAddr & ~7u, 24)) {
        guestError(reg, descAddr, std::string(which) + " outside RAM");
        usable = false;
        return std::nullopt;
    }
    const auto raw = machine_.engineRead(descAddr & ~7u, 24);
    // Builds little-endian words byte by byte, whatever the host's byte order: 00 08 00 00 gives
    // 0x800.
    auto word = [&](int i) {
        return uint32_t{raw[4 * i]} | (uint32_t{raw[4 * i + 1]} << 8) | (uint32_t{raw[4 * i + 2]} << 16) |
               (uint32_t{raw[4 * i + 3]} << 24);
    };
    const uint32_t src = word(0), dest = word(1), next = word(2), status = word(3), size = word(4), ctrl = word(5);
    if (next != 0) guestError(reg, next, std::string(which) + ": pNextDesc not 0 (chains are not modelled)");
    constexpr uint32_t kReservedCtrl = 0xFE00FFF8u;  // bits 3-15 and 25-31
    if (ctrl & kReservedCtrl) guestError(reg, ctrl, std::string(which) + ": reserved Ctrl bits set");
    // Reserved bits are masked out here because the check above has already reported them.
    if (!isMain && (ctrl & ~(kDescStopOnError | kDescIrqOnError | kDescIrqOnDone) & ~kReservedCtrl))
        guestError(reg, ctrl,
                   "spare descriptor: Ctrl sets fields beyond StopOnError, IrqOnError and IrqOnDone"
                   " (the spare channel follows the main descriptor)");
    if (isMain) {
        const bool rd = ctrl & kDescReadMem, wr = ctrl & kDescWriteMem;
        if (rd == wr) {
            guestError(reg, ctrl, "main descriptor: not exactly one of ReadMem and WriteMem");
            usable = false;
        }
        program = rd;
        if (!(ctrl & kDescEndOfChain)) guestError(reg, ctrl, "main descriptor without EndOfChain");
        if (!(ctrl & kDescNoBusAddrInc))
            guestError(reg, ctrl, "main descriptor without NoBusAddrInc (the FIFO port is one address)");
    }
    // ReadMem makes memory the source and the FIFO port the destination; otherwise the two swap.
    // For the spare descriptor, program still holds the main one's direction.
    const uint32_t fifoSide = program ? dest : src;
    const uint32_t memSide = program ? src : dest;
    if (!FifoPortModel::contains(fifoSide)) {
        guestError(reg, fifoSide, std::string(which) + ": flash side is not the FIFO data port");
        usable = false;
    }
    if (memSide % 8) guestError(reg, memSide, std::string(which) + ": buffer not 8-byte aligned");
    // A DataSize of 0 passes here; FioModel::startTransfer() rejects it later, when it compares
    // the size with the page count.
    if (!inRam(memSide & ~7u, size)) {
        guestError(reg, memSide, std::string(which) + ": buffer outside RAM");
        usable = false;
    }
    if (status % 4 || !inRam(status & ~3u, 4)) {
        guestError(reg, status, std::string(which) + ": status word not a word in RAM");
        usable = false;
    }
    return Channel{memSide & ~7u, size, status & ~3u, ctrl};
}

// The lines the transfer will touch, as the data cache sees them at the start:
// both descriptors and, from their words in memory, the buffers and status words.
void FdmaModel::checkCaches()
{
    std::vector<std::pair<uint32_t, uint32_t>> ranges = {{regs_.mainDesc & ~7u, 24},
                                                         {regs_.spareDesc & ~7u, 24}};
    machine_.dataCache().engineStart(ranges);
    ranges.clear();
    bool program = false;
    // The main descriptor must come first: its ReadMem bit decides, for both descriptors, whether
    // word 0 or word 1 is the memory address. A descriptor outside RAM is skipped, as it has no
    // words to read.
    for (uint32_t desc : {regs_.mainDesc & ~7u, regs_.spareDesc & ~7u}) {
        if (uint64_t{desc} + 24 > Machine::kRamSize) continue;
        const auto raw = machine_.dataCache().memory(desc, 24);
        uint32_t w[6];
        std::memcpy(w, raw.data(), sizeof w);
        if (desc == (regs_.mainDesc & ~7u)) program = (w[5] & kDescReadMem) != 0;
        ranges.emplace_back(program ? w[0] : w[1], w[4]);
        ranges.emplace_back(w[3], 4);
    }
    machine_.dataCache().engineStart(ranges);
}

std::vector<uint8_t> FdmaModel::fetch(const Channel &ch, uint32_t offset, uint32_t n) const
{
    return machine_.engineRead(ch.memory + offset, n);
}

void FdmaModel::store(const Channel &ch, uint32_t offset, std::span<const uint8_t> bytes)
{
    machine_.engineWrite(ch.memory + offset, bytes);
}

void FdmaModel::finish(uint32_t mainBytes, uint32_t spareBytes, uint32_t mainExtra, uint32_t spareExtra,
                       bool refused)
{
    // Worked out while armed_ still holds the Ctrl words. A refused transfer may have nothing
    // armed, so it interrupts without consulting them.
    const bool irq = refused || (armed_ && (armed_->main.interrupts(mainExtra) || armed_->spare.interrupts(spareExtra)));
    const uint32_t done = kDmaDone | kDescDmaDone | kDescChainDone;
    // Two pages of 2048 bytes without errors give 0x18401000: bits 22, 27 and 28 plus a count of
    // 0x1000.
    regs_.mainStatus = done | (mainBytes & 0x3FFFFF) | mainExtra;
    regs_.spareStatus = done | (spareBytes & 0x3FFFFF) | spareExtra;
    // The status addresses are only used when both descriptors passed their checks; otherwise the
    // result goes to the registers alone.
    if (armed_ && armed_->usable) {
        machine_.engineWriteWord(armed_->main.statusAddr, regs_.mainStatus);
        machine_.engineWriteWord(armed_->spare.statusAddr, regs_.spareStatus);
    }
    regs_.mainCtrl &= ~kEnable;
    armed_.reset();
    if (irq) regs_.irqStatus |= 1u;
}

}  // namespace sim
