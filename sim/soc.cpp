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
}

std::vector<GuestError> Soc::guestErrors() const
{
    std::vector<GuestError> all = machine_.bus().guestErrors();
    for (const auto &[base, model] : machine_.bus().models())
        all.insert(all.end(), model->guestErrors().begin(), model->guestErrors().end());
    return all;
}

}  // namespace sim
