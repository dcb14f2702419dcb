// The operation in flight on the flash path (a NAND command or a page
// transfer) and when it finishes.
//
// The flash I/O controller, its NAND controller and the flash DMA engine
// work on one operation at a time. When one starts, its effects (data moved,
// status words, ECC report, then the done bits) are held back until it
// finishes; it finishes after a number of polls of a done-bit register
// (0 by default, so an operation finishes within the register write that
// started it). A poll is a read of the NAND controller's Interrupt or
// Command register, the flash DMA IrqStatus or the flash I/O FioStatus.
// With a delay of N, the first N polls see the operation still running and
// poll N + 1 sees it finished. Its effects land in one step, every status
// word before any done bit, so no driver can read a done bit of 1 next to a
// status that is not final.
#pragma once

#include <functional>
#include <utility>

namespace sim {

class FlashCompletion {
public:
    // Polls before each operation finishes (a test's or the runner's choice).
    void setDelayPolls(unsigned polls) { delay_ = polls; }

    bool busy() const { return static_cast<bool>(finish_); }
    void start(std::function<void()> finish)
    {
        finish_ = std::move(finish);
        remaining_ = delay_;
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
    unsigned delay_ = 0;
    unsigned remaining_ = 0;
};

}  // namespace sim
