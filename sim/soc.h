// The emulated camera SoC: the machine with every peripheral model attached
// at its fixed address.
#pragma once

#include <array>
#include <memory>

#include "machine.h"
#include "models/gpio.h"
#include "models/iomux.h"
#include "models/l2cc.h"
#include "models/rct.h"
#include "models/register_file.h"
#include "models/uart.h"
#include "models/vic.h"

namespace sim {

class Soc {
public:
    static constexpr uint32_t kRctBase = RctModel::kBase;
    static constexpr uint32_t kRtcBase = 0xE8015020;

    Soc();

    Machine &machine() { return machine_; }
    UartModel &uart() { return uart_; }
    RctModel &rct() { return rct_; }
    L2ccModel &l2cc() { return l2cc_; }
    RegisterFileModel &rtc() { return rtc_; }
    GpioModel &gpio(int group) { return *gpio_[group]; }
    IomuxModel &iomux() { return iomux_; }
    VicModel &vic(int index) { return *vic_[index]; }

    // Every guest error any model or the bus recorded.
    std::vector<GuestError> guestErrors() const;

private:
    Machine machine_;
    UartModel uart_;
    RctModel rct_;
    L2ccModel l2cc_;
    RegisterFileModel rtc_{"rtc", 0x84};
    std::array<std::unique_ptr<GpioModel>, 4> gpio_;
    IomuxModel iomux_;
    std::array<std::unique_ptr<VicModel>, 3> vic_;
};

}  // namespace sim
