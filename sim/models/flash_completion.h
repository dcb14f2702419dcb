// The operation in flight on the flash path (a NAND command or a page
// transfer) and when it finishes.
//
// The flash I/O controller, its NAND controller and the flash DMA engine
// work on one operation at a time. When one starts, its effects (data moved,
// status words, ECC report, then the done bits) are held back until it
// finishes; it finishes after a number of polls of a done-bit register.
// A poll is a read of the NAND controller's Interrupt or Command register,
// the flash DMA IrqStatus or the flash I/O FioStatus. With a delay of N,
// the first N polls see the operation still running and poll N + 1 sees it
// finished. Its effects land in one step, every status word before any done
// bit, so no driver can read a done bit of 1 next to a status that is not
// final.
//
// The machine has no clock of its own, so time on the flash path is counted
// in polls: a wait that looks once sees the operation still running. The
// delay is never 0 by default (kDefaultDelayPolls); a test can choose
// another, or have every operation draw its own from a seeded generator
// (reproducible: the same seed gives the same delays in the same order).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <utility>

namespace sim {

class FlashCompletion {
public:
    static constexpr unsigned kDefaultDelayPolls = 3;

    // Polls before each operation finishes (a test's or the runner's choice).
    void setDelayPolls(unsigned polls)
    {
        delay_ = polls;
        random_.reset();
    }
    // Each operation finishes after 1 to maxPolls polls, drawn in turn from a
    // generator seeded with seed.
    void setRandomDelay(uint32_t seed, unsigned maxPolls)
    {
        random_.emplace(seed);
        randomMax_ = maxPolls == 0 ? 1 : maxPolls;
    }
    unsigned delayPolls() const { return delay_; }

    bool busy() const { return static_cast<bool>(finish_); }
    void start(std::function<void()> finish)
    {
        finish_ = std::move(finish);
        remaining_ = random_ ? 1 + static_cast<unsigned>((*random_)() % randomMax_) : delay_;
        if (remaining_ == 0) complete();
    }
    void poll()
    {
        if (!finish_) return;
        if (remaining_ == 0)
            complete();
        else
            --remaining_;
    }
    // Drops the operation in flight (a soft reset of the blocks).
    void cancel() { finish_ = nullptr; }

private:
    void complete()
    {
        auto f = std::move(finish_);
        finish_ = nullptr;
        f();
    }

    std::function<void()> finish_;
    unsigned delay_ = kDefaultDelayPolls;
    unsigned remaining_ = 0;
    std::optional<std::minstd_rand> random_;
    unsigned randomMax_ = 1;
};

}  // namespace sim
