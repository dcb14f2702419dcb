#include "soc.h"

namespace sim {

Soc::Soc()
{
    machine_.attach(UartModel::kBase, uart_);
    machine_.attach(kRctBase, rct_);
    machine_.attach(kRtcBase, rtc_);
    machine_.attach(L2ccModel::kBase, l2cc_);
    for (int g = 0; g < 4; ++g) {
        gpio_[g] = std::make_unique<GpioModel>(g);
        machine_.attach(GpioModel::kBases[g], *gpio_[g]);
    }
    machine_.attach(IomuxModel::kBase, iomux_);
    for (int v = 0; v < 3; ++v) {
        vic_[v] = std::make_unique<VicModel>(v);
        machine_.attach(VicModel::kBases[v], *vic_[v]);
    }
    machine_.attach(FifoPortModel::kBase, fifoPort_);
    machine_.attach(FioModel::kBase, fio_);
    machine_.attach(NandCtrlModel::kBase, nandCtrl_);
    machine_.attach(FdmaModel::kBase, fdma_);
    machine_.attach(I2sModel::kBase, i2s_);
    rct_.onSoftReset1 = [this](uint32_t value) { softReset1(value); };
}

void Soc::softReset1(uint32_t value)
{
    constexpr uint32_t kFlashReset = 1u << 0;
    constexpr uint32_t kFioReset1 = 1u << 3;
    if (value & (kFlashReset | kFioReset1)) flashCompletion_.cancel();
    if (value & kFlashReset) nandCtrl_.reset();
    if (value & kFioReset1) {
        fio_.reset();
        fdma_.reset();
    }
}

std::vector<GuestError> Soc::guestErrors() const
{
    std::vector<GuestError> all = machine_.bus().guestErrors();
    for (const auto &[base, model] : machine_.bus().models())
        all.insert(all.end(), model->guestErrors().begin(), model->guestErrors().end());
    return all;
}

}  // namespace sim
