/*
 * Turns ending signals into state the run can look at. The constructor blocks them and starts a
 * thread in watch(), which records the first signal, makes stopFd_ readable and stops the engine
 * last given to running(). The mutex guards that engine pointer: once running(nullptr) has
 * returned, no stop request can still be using the old engine.
 */
#include "run_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

namespace sim {

namespace {

constexpr int kStopRetryMs = 10;

}  // namespace

SignalWatch::SignalWatch()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    for (const auto &[signal, name] : kEndingSignals) sigaddset(&set, signal);
    // Blocking comes before the descriptor, as signalfd delivers only signals that are not handled
    // the usual way, and before the thread, which inherits the mask.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
    endFd_ = eventfd(0, EFD_CLOEXEC);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (signalFd_ < 0 || endFd_ < 0 || stopFd_ < 0) {
        // Without the descriptors the signals act as they would have.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    thread_ = std::thread([this] { watch(); });
}

// Joins before closing, so the thread never polls a closed descriptor.
SignalWatch::~SignalWatch()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        if (::write(endFd_, &one, sizeof one) != sizeof one) {
            // An eventfd write fails only on overflow, which one write cannot reach.
        }
        thread_.join();
    }
    if (signalFd_ >= 0) ::close(signalFd_);
    if (endFd_ >= 0) ::close(endFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
}

void SignalWatch::running(uc_engine *uc)
{
    std::lock_guard lock(mutex_);
    uc_ = uc;
}

void SignalWatch::watch()
{
    for (;;) {
        int timeout = -1;
        {
            // Held for the stop request only; held across the poll, it would make running() wait
            // for a signal.
            std::lock_guard lock(mutex_);
            if (received_ != 0 && uc_ != nullptr) {
                uc_emu_stop(uc_);
                timeout = kStopRetryMs;
            }
        }
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {endFd_, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0) continue;
        // Looked at before the signal descriptor, so destruction ends the thread even with a
        // signal pending.
        if (fds[1].revents != 0) return;
        signalfd_siginfo info{};
        if ((fds[0].revents & POLLIN) != 0 && ::read(signalFd_, &info, sizeof info) == sizeof info) {
            int none = 0;
            // Succeeds only while received_ is 0: after SIGINT (2), a SIGTERM (15) is read and
            // dropped, and received_ stays 2.
            if (received_.compare_exchange_strong(none, static_cast<int>(info.ssi_signo))) {
                const uint64_t one = 1;
                if (::write(stopFd_, &one, sizeof one) != sizeof one) {
                    // As above: one write cannot overflow the counter.
                }
            }
        }
    }
}

}  // namespace sim
