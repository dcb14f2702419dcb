// The signals that end a process unless it takes them and that can be
// taken: each host tool takes them instead of dying of them, so that its
// files stay whole, and names them in its messages.
#pragma once

#include <csignal>
#include <utility>

namespace sim {

inline constexpr std::pair<int, const char *> kEndingSignals[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"},
    {SIGALRM, "SIGALRM"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
};

// The signal's name as a user knows it ("SIGTERM"), or "a signal".
inline const char *signalName(int signal)
{
    for (const auto &[number, name] : kEndingSignals)
        if (number == signal) return name;
    return "a signal";
}

}  // namespace sim
