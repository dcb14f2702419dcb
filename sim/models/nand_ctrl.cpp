/*
 * Turns writes to the command register into byte sequences on the NAND chip, with the effects held
 * back until the shared completion object finishes the operation. startCommand() checks the code
 * and captures the settings; the closure it hands over later drives the write-protect input, runs
 * the reset, ID read or erase, and ends in commandDone(). Reads of Command and Interrupt move the
 * completion forward, while reads of Status and the ID registers only report that they came too
 * early.
 */
#include "nand_ctrl.h"

#include <bit>

namespace sim {

void NandCtrlModel::reset()
{
    regs_ = {};
}

uint32_t NandCtrlModel::chipSizeClass() const
{
    // 0 = 64 Mbit, 1 = 128 Mbit, ... 5 = 2 Gbit, 7 = 8 Gbit.
    const uint64_t mainBits = uint64_t{chip_.geometry().mainSize} * chip_.geometry().pages() * 8;
    // A part of 2048 main bytes x 131072 pages x 8 has 2^31 bits: bit_width gives 32, log is 31,
    // and 31 - 26 is class 5.
    const int log = std::bit_width(mainBits) - 1;
    return static_cast<uint32_t>(log - 26);
}

uint64_t NandCtrlModel::busNs(uint32_t commandCycles, uint32_t inBytes, uint32_t outBytes) const
{
    const uint32_t t2 = regs_.timing[2], t3 = regs_.timing[3];
    const uint64_t writeCycle = ((t2 >> 24) & 0xFF) + ((t2 >> 16) & 0xFF);  // TWP + TWH
    const uint64_t readCycle = ((t3 >> 24) & 0xFF) + ((t3 >> 16) & 0xFF);   // TRP + TReh
    // Command, address and input bytes each cost a write cycle, output bytes a read cycle. Scaling
    // by 1000 before the division by MHz keeps the fraction of a microsecond, so the result is in
    // nanoseconds.
    const uint64_t clocks = (uint64_t{commandCycles} + inBytes) * writeCycle + uint64_t{outBytes} * readCycle;
    return clocks * 1000 / kControllerMhz;
}

// Reports only: the caller still returns the register as it stands. It does not poll, so a loop on
// Status alone never brings the operation to its end.
void NandCtrlModel::earlyRead(uint32_t offset, const char *reg)
{
    if (completion_.busy())
        guestError(offset, 0, std::string(reg) +
                                  " read while the operation is still running: its completion was not polled"
                                  " (the value is not final)");
}

void NandCtrlModel::driveWriteProtect(uint32_t ctrl, bool writes, std::string_view operation)
{
    using Input = NandChip::WriteProtectInput;
    if (wiring_.routed(BoardWiring::kNandWp)) {
        chip_.setWriteProtectInput((ctrl & kWriteProtect) ? Input::Protected : Input::NotProtected);
        return;
    }
    // The input is set again for each operation, so an earlier level cannot linger after the pin
    // is routed elsewhere. Reset and ID read pass writes as false and raise no error here.
    chip_.setWriteProtectInput(Input::Undriven);
    if (writes)
        guestError(kCtrl, ctrl,
                   std::string(operation) + " while " + wiring_.notRouted(BoardWiring::kNandWp) +
                       ": the controller does not drive the part's write-protect input, and the part refuses it"
                       " as write-protected");
}

// Must come after the results are stored, since a guest that sees the done bit reads them next.
void NandCtrlModel::commandDone()
{
    regs_.runningCode = 0;
    regs_.interrupt |= kCmdDoneInt;
    if (onCommandDone) onCommandDone();
}

uint32_t NandCtrlModel::read(uint32_t offset)
{
    switch (offset) {
    case kCtrl: return regs_.ctrl;
    case kCommand:
        // Polling first lets the read that finishes the operation already show code 0 in the low
        // four bits.
        completion_.poll();
        return regs_.commandAddress | regs_.runningCode;
    case kStatus: earlyRead(offset, "Status"); return regs_.status;
    case kId: earlyRead(offset, "ID"); return regs_.id;
    case kCopyAddr: return regs_.copyAddr;
    case kLength: return regs_.length;
    case kInterrupt:
        completion_.poll();
        return regs_.interrupt;
    case kRdCmdWord: return regs_.rdCmdWord;
    case kPgCmdWord: return regs_.pgCmdWord;
    case kExtCtrl: return regs_.extCtrl;
    case kId5: earlyRead(offset, "ID5"); return regs_.id5;
    default:
        if (offset >= kTiming0 && offset <= kTiming5) return regs_.timing[(offset - kTiming0) / 4];
        guestError(offset, 0, "read of an unmodelled register");
        return 0;
    }
}

void NandCtrlModel::write(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case kCtrl:
        if (value & kCtrlReserved) guestError(offset, value, "reserved bits of Ctrl written as 1");
        regs_.ctrl = value;
        break;
    case kCommand: startCommand(value); break;
    case kStatus:
    case kId:
    case kId5: guestError(offset, value, "write to a read-only register"); break;
    case kCopyAddr:
    case kLength:
    case kRdCmdWord:
    case kPgCmdWord:
        guestError(offset, value, "write to a register the controller model does not use (no effect)");
        break;
    case kInterrupt:
        if (value & kCmdDoneInt) guestError(offset, value, "CmdDoneInt written as 1: only the controller sets it");
        if (value & ~kCmdDoneInt) guestError(offset, value, "reserved bits of Interrupt written as 1");
        // Writing 1 is reported but leaves the bit as it was.
        if ((value & kCmdDoneInt) == 0) regs_.interrupt &= ~kCmdDoneInt;
        break;
    case kExtCtrl:
        if (value & ~(kSpareDouble | kReadIdFive)) guestError(offset, value, "reserved bits of ExtCtrl written as 1");
        regs_.extCtrl = value;
        break;
    default:
        if (offset >= kTiming0 && offset <= kTiming5) {
            regs_.timing[(offset - kTiming0) / 4] = value;
            break;
        }
        guestError(offset, value, "write to an unmodelled register");
    }
}

void NandCtrlModel::startCommand(uint32_t value)
{
    const uint32_t code = value & 0xF;
    // Checked before anything is latched, so an ignored command leaves the running one's address
    // and code intact.
    if (completion_.busy()) {
        guestError(kCommand, value, "command written while an operation runs (ignored)");
        return;
    }
    regs_.commandAddress = value & ~0xFu;
    if (code == 0) {
        guestError(kCommand, value, "command code 0 written (no effect)");
        return;
    }
    if (code != kCmdReset && code != kCmdErase && code != kCmdReadId) {
        guestError(kCommand, value, "command code not modelled (ignored)");
        return;
    }
    // Set before completion_.start(), which runs the closure at once when the delay is 0; set
    // afterwards, the code would stay visible although the command had ended.
    regs_.runningCode = code;
    // Copies for the closure: a write to Ctrl or ExtCtrl while the command is in flight does not
    // alter it.
    const uint32_t ctrl = regs_.ctrl, ext = regs_.extCtrl;
    if (code == kCmdErase) {
        if (ctrl & kCopyEnable) guestError(kCtrl, ctrl, "erase with CopyEnable set");
        if (!(ctrl & kPageAddrThree))
            guestError(kCtrl, ctrl, "erase with two row-address cycles on a part that needs three");
    }
    completion_.start([this, code, value, ctrl, ext] {
        // The chip has to see its write-protect level before the command bytes that depend on it.
        driveWriteProtect(ctrl, code == kCmdErase, "erase");
        if (code == kCmdReset) {
            chip_.command(NandChip::kCmdReset);
            chip_.addBusTime(busNs(1, 0, 0));
        } else if (code == kCmdReadId) {
            runReadId(ctrl, ext);
        } else {
            runErase(value, ctrl);
        }
        commandDone();
    });
}

void NandCtrlModel::runReadId(uint32_t ctrl, uint32_t ext)
{
    // ReadIdFour overrides ReadIdFive. With four bytes, ID5 keeps its previous value.
    const bool five = (ext & kReadIdFive) && !(ctrl & kReadIdFour);
    std::array<uint8_t, 5> id{};
    chip_.command(NandChip::kCmdReadId);
    chip_.address(0x00);
    chip_.dataOut(std::span(id.data(), five ? 5 : 4));
    chip_.addBusTime(busNs(2, 0, five ? 5 : 4));
    // The first byte goes to the top: 01 02 03 04 is stored as 0x01020304.
    regs_.id = (uint32_t{id[0]} << 24) | (uint32_t{id[1]} << 16) | (uint32_t{id[2]} << 8) | id[3];
    if (five) regs_.id5 = id[4];
}

void NandCtrlModel::runErase(uint32_t command, uint32_t ctrl)
{
    // Ctrl bits 28-29 extend the address above 32 bits, and the low four bits of the command word
    // are the code, not address. With 2048-byte pages, address 0x20000 is row 64.
    const uint64_t address = (uint64_t{(ctrl >> 28) & 3} << 32) | (command & ~0xFu);
    const uint64_t row = address / chip_.geometry().mainSize;
    if (row >= chip_.geometry().pages()) {
        guestError(kCommand, command, "erase of a block beyond the part");
        // Nothing reaches the chip and Status keeps its old value, but the caller still runs
        // commandDone(), so the guest's wait ends.
        return;
    }
    chip_.command(NandChip::kCmdErase);
    // Row address goes out low byte first: row 0x12345 is sent as 45, 23, 01.
    chip_.address(static_cast<uint8_t>(row));
    chip_.address(static_cast<uint8_t>(row >> 8));
    chip_.address(static_cast<uint8_t>(row >> 16));
    chip_.command(NandChip::kCmdEraseConfirm);
    chip_.command(NandChip::kCmdStatus);
    uint8_t s = 0;
    chip_.dataOut(std::span(&s, 1));
    // Six cycles in: erase, three row bytes, confirm and status; one status byte comes out.
    chip_.addBusTime(busNs(6, 0, 1));
    if (ctrl & kWriteStatusUpdate) regs_.status = s;
}

}  // namespace sim
