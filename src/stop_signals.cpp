#include "stop_signals.h"

#include <csignal>
#include <unistd.h>

namespace keyveil {

namespace {

constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

volatile std::sig_atomic_t caught = 0;

void note_signal(int sig)
{
    if (caught == 0)
        caught = sig;
}

}  // namespace

void catch_stop_signals() noexcept
{
    struct sigaction action {};
    action.sa_handler = note_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : kStopSignals)
        sigaddset(&action.sa_mask, sig);
    for (int sig : kStopSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        (void)::sigaction(sig, &action, nullptr);
    }
}

int stop_requested() noexcept
{
    return caught;
}

void end_by_stop_signal() noexcept
{
    const int sig = caught;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(sig, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    (void)::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    (void)::raise(sig);
    // Only reached if the signal did not end the process (it cannot be,
    // with its default action restored): the shell's number for it.
    ::_exit(128 + sig);
}

}  // namespace keyveil
