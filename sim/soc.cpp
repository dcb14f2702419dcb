/*
 * Builds the address map and joins the models that affect each other outside the bus. The
 * constructor attaches each model at its base, then installs the callbacks that carry soft resets
 * to the flash blocks and outer cache operations to the data cache. The callbacks hold this
 * object's address, so it must stay where it was built. The error queries all visit the same
 * sources, the bus, the data cache, the CPU's system rules and the attached models, so a newly
 * attached model is included without a change to them.
 */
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
    // Lets a write to the clock controller reset models it holds no reference to.
    rct_.onSoftReset1 = [this](uint32_t value) { softReset1(value); };

    DataCache &cache = machine_.dataCache();
    // Asked through a call and not copied, so the data cache sees the outer cache's enable state
    // as it is at that moment.
    cache.outerOn = [this] { return l2cc_.enabled(); };
    // Line operations pass their value on; a sync and an invalidate by way need none, the latter
    // covering the whole outer cache.
    l2cc_.onOperation = [&cache](const L2ccModel::Operation &o) {
        switch (o.op) {
        case L2ccModel::Op::InvalidateLine: cache.outer(DataCache::OuterOp::Invalidate, o.value); break;
        case L2ccModel::Op::CleanLine: cache.outer(DataCache::OuterOp::Clean, o.value); break;
        case L2ccModel::Op::CleanInvalidateLine:
            cache.outer(DataCache::OuterOp::CleanInvalidate, o.value);
            break;
        case L2ccModel::Op::Sync: cache.outerSync(); break;
        case L2ccModel::Op::InvalidateByWay: cache.outerInvalidateAll(); break;
        }
    };
    setCachesOn(true);
}

// Sets both halves together: the machine's starting state and the enable state that outerOn
// reports to the data cache.
void Soc::setCachesOn(bool on)
{
    machine_.setCachesOnAtStart(on);
    l2cc_.setEnabled(on);
}

void Soc::softReset1(uint32_t value)
{
    constexpr uint32_t kFlashReset = 1u << 0;
    constexpr uint32_t kFioReset1 = 1u << 3;
    // Either bit cancels, because the controllers and the DMA engine share this one completion,
    // and it goes first so that no old completion reaches a block already reset. A value of 0x9
    // resets all three blocks, 0x8 leaves the NAND controller alone, and 0x2 does nothing.
    if (value & (kFlashReset | kFioReset1)) flashCompletion_.cancel();
    if (value & kFlashReset) nandCtrl_.reset();
    if (value & kFioReset1) {
        fio_.reset();
        fdma_.reset();
    }
}

// Returns copies grouped by source, not in the order the errors happened.
std::vector<GuestError> Soc::guestErrors() const
{
    std::vector<GuestError> all = machine_.bus().guestErrors();
    const auto &cache = machine_.dataCache().guestErrors();
    all.insert(all.end(), cache.begin(), cache.end());
    const auto &cpu = machine_.cpuSystem().guestErrors();
    all.insert(all.end(), cpu.begin(), cpu.end());
    // guestErrors() is called twice for one range, so it must return a reference to a stored list;
    // iterators into two copies would not match.
    for (const auto &[base, model] : machine_.bus().models())
        all.insert(all.end(), model->guestErrors().begin(), model->guestErrors().end());
    return all;
}

std::vector<std::pair<GuestError, uint64_t>> Soc::guestErrorKinds() const
{
    std::vector<std::pair<GuestError, uint64_t>> out;
    auto add = [&out](const GuestErrorLog &log) {
        // k.first is an index into the kept errors. Logs are not merged, so a kind found in two of
        // them gives two entries.
        for (const GuestErrorLog::Kind &k : log.kinds()) out.emplace_back(log.kept()[k.first], k.count);
    };
    add(machine_.bus().guestErrorLog());
    add(machine_.dataCache().guestErrorLog());
    add(machine_.cpuSystem().guestErrorLog());
    for (const auto &[base, model] : machine_.bus().models()) add(model->guestErrorLog());
    return out;
}

uint64_t Soc::guestErrorCount() const
{
    uint64_t n = machine_.bus().guestErrorLog().count() + machine_.dataCache().guestErrorLog().count() +
                 machine_.cpuSystem().guestErrorLog().count();
    for (const auto &[base, model] : machine_.bus().models()) n += model->guestErrorLog().count();
    return n;
}

// Above zero, the list from guestErrorKinds() may lack some kinds.
uint64_t Soc::guestErrorsOfUnknownKind() const
{
    uint64_t n = machine_.bus().guestErrorLog().droppedWhenFull() +
                 machine_.dataCache().guestErrorLog().droppedWhenFull() +
                 machine_.cpuSystem().guestErrorLog().droppedWhenFull();
    for (const auto &[base, model] : machine_.bus().models()) n += model->guestErrorLog().droppedWhenFull();
    return n;
}

}  // namespace sim
