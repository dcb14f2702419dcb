// The emulated camera SoC: the machine with every peripheral model attached
// at its fixed address, and the board's wiring from the pins to the parts
// (BoardWiring: the console reaches its line and the NAND part its
// write-protect input only through pins on their functions).
#pragma once

#include <array>
#include <memory>

#include "board_wiring.h"
#include "machine.h"
#include "models/fdma.h"
#include "models/fifo_port.h"
#include "models/fio.h"
#include "models/flash_completion.h"
#include "models/gpio.h"
#include "models/i2s.h"
#include "models/iomux.h"
#include "models/nand_ctrl.h"
#include "models/l2cc.h"
#include "models/rct.h"
#include "models/rtc.h"
#include "models/uart.h"
#include "models/vic.h"
#include "nand/nand_chip.h"

namespace sim {

class Soc {
public:
    static constexpr uint32_t kRctBase = RctModel::kBase;
    static constexpr uint32_t kRtcBase = RtcModel::kBase;

    Soc();

    // The state the loader leaves the caches in: MMU, data cache and outer
    // cache on (the default) or all off. Set before the program starts.
    void setCachesOn(bool on);

    Machine &machine() { return machine_; }
    UartModel &uart() { return uart_; }
    RctModel &rct() { return rct_; }
    L2ccModel &l2cc() { return l2cc_; }
    RtcModel &rtc() { return rtc_; }
    GpioModel &gpio(int group) { return *gpio_[group]; }
    IomuxModel &iomux() { return iomux_; }
    const BoardWiring &wiring() const { return wiring_; }
    VicModel &vic(int index) { return *vic_[index]; }

    // The flash path: the NAND chip and the blocks that drive it.
    NandChip &nand() { return nand_; }
    FioModel &fio() { return fio_; }
    NandCtrlModel &nandCtrl() { return nandCtrl_; }
    FdmaModel &fdma() { return fdma_; }
    I2sModel &i2s() { return i2s_; }
    FifoPortModel &fifoPort() { return fifoPort_; }
    FlashCompletion &flashCompletion() { return flashCompletion_; }
    // The clock controller's SoftReset1 word as written: FlashReset (bit 0)
    // resets the NAND controller, FioReset1 (bit 3) the flash I/O controller
    // and the flash DMA engine, dropping any operation in flight. The NAND
    // chip sits outside the SoC and keeps its contents.
    void softReset1(uint32_t value);

    // Every guest error any model, the data cache, the CPU's system rules or the bus kept (see
    // GuestErrorLog), and how many they recorded in all, kept or not.
    std::vector<GuestError> guestErrors() const;
    uint64_t guestErrorCount() const;
    // Each kind of guest error kept: its first occurrence and how often it
    // happened, kept or not.
    std::vector<std::pair<GuestError, uint64_t>> guestErrorKinds() const;
    // Errors left unkept because a log was full, so of kinds no kept error may show.
    uint64_t guestErrorsOfUnknownKind() const;

private:
    Machine machine_;
    IomuxModel iomux_;
    BoardWiring wiring_{iomux_};
    UartModel uart_{wiring_};
    RctModel rct_;
    L2ccModel l2cc_;
    RtcModel rtc_;
    std::array<std::unique_ptr<GpioModel>, 4> gpio_;
    std::array<std::unique_ptr<VicModel>, 3> vic_;
    NandChip nand_;
    FlashCompletion flashCompletion_;
    NandCtrlModel nandCtrl_{nand_, flashCompletion_, wiring_};
    FdmaModel fdma_{machine_, flashCompletion_};
    I2sModel i2s_;
    FioModel fio_{nandCtrl_, fdma_, i2s_, nand_, flashCompletion_};
    FifoPortModel fifoPort_;
};

}  // namespace sim
