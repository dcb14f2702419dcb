// How a host tool that runs the emulated CPU ends on a signal: the signals
// that would end it are taken by one thread instead of interrupting the
// work, the first one is kept, and the CPU run under way is stopped so the
// tool can end as after an abnormal stop, its files whole.
#pragma once

#include <unicorn/unicorn.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "ending_signals.h"

namespace sim {

// Every signal that would end the process and can be caught (kEndingSignals:
// SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2) ends a run as
// an abnormal stop does. They are blocked in every thread from the start
// (threads started later inherit the mask), so no handler runs amid the
// run's work and no write of the save is cut short; one thread takes them
// from a signal descriptor, keeps the first, and stops the CPU while a run
// is under way, asking again until the run has ended (a request that comes
// before the CPU emulator starts is not kept). SIGPIPE and SIGXFSZ are
// ignored: a stream whose reader went away and a file grown past the size
// limit come back as the failed writes they are (EPIPE, EFBIG).
class SignalWatch {
public:
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

    // The first signal received, or 0.
    int received() const { return received_.load(); }
    // The CPU to stop from now on, or nullptr once its run has returned.
    void running(uc_engine *uc);
    // A descriptor that polls readable once a signal has been received, for
    // a wait on a stream to give up at once (-1 without the watch).
    int stopFd() const { return stopFd_; }

private:
    void watch();

    int signalFd_ = -1;
    int endFd_ = -1;
    int stopFd_ = -1;
    std::atomic<int> received_{0};
    std::mutex mutex_;
    uc_engine *uc_ = nullptr;
    std::thread thread_;
};

}  // namespace sim
