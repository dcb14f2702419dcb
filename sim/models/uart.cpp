/*
 * Models a transmitter that collects sent bytes as console text. Line control bit 7 decides
 * whether the first two offsets reach the divisor latches or the data and interrupt enable
 * registers. Each accepted byte starts a countdown that only line status reads advance, so the
 * guest must poll until the empty bit shows before sending again.
 */
#include "uart.h"

namespace sim {

uint32_t UartModel::read(uint32_t offset)
{
    switch (offset) {
    case kDataOrDivLow: return dlab() ? regs_.dividerLow : 0;  // no receiver
    case kIrqEnOrDivHigh: return dlab() ? regs_.dividerHigh : regs_.irqEnable;
    case kLineCtrl: return regs_.lineCtrl;
    case kModemCtrl: return regs_.modemCtrl;
    case kLineStatus:
        // This read has a side effect: each one uses up a poll. With the default of 2, two reads
        // after a byte give 0 and the third gives 0x40.
        if (busyLeft_ > 0) {
            --busyLeft_;
            return 0;
        }
        return kTxEmpty;
    default:
        guestError(offset, 0, "read of an unmodelled register");
        return 0;
    }
}

void UartModel::write(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case kDataOrDivLow:
        if (dlab()) {
            regs_.dividerLow = value;
        } else {
            const char c = static_cast<char>(value & 0xFF);
            // The lost byte leaves the countdown as it was, so it does not lengthen the wait for
            // the byte before it.
            if (busyLeft_ > 0) {
                guestError(offset, value,
                           "data byte written while the transmitter is not empty: the byte is lost"
                           " (TxEmpty was not waited for)");
                break;
            }
            // Set before the pin is checked, because a byte that never reaches the console still
            // occupies the transmitter.
            busyLeft_ = busyPolls_;
            if (!wiring_.routed(BoardWiring::kUart0Tx)) {
                guestError(offset, value,
                           "data byte sent while " + wiring_.notRouted(BoardWiring::kUart0Tx) +
                               ": the byte does not reach the console");
                break;
            }
            if (console_.size() < kConsoleKept)
                console_.push_back(c);
            else
                ++consoleNotKept_;
            // Called for bytes past the kConsoleKept limit too, so a listener sees the whole
            // stream.
            if (onByte) onByte(c);
        }
        break;
    case kIrqEnOrDivHigh:
        if (dlab())
            regs_.dividerHigh = value;
        else
            regs_.irqEnable = value;
        break;
    case kLineCtrl: regs_.lineCtrl = value; break;
    case kModemCtrl: regs_.modemCtrl = value; break;
    case kLineStatus: guestError(offset, value, "write to the read-only line status"); break;
    default: guestError(offset, value, "write to an unmodelled register"); break;
    }
}

void UartModel::reset()
{
    // Console text, its overflow count and the configured poll count are kept across a reset.
    regs_ = {};
    busyLeft_ = 0;
}

}  // namespace sim
