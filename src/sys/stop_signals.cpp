#include "stop_signals.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace keyveil {

namespace {

// Every signal whose default action ends the process, but those that
// cannot be caught and the faults that only the process itself raises.
// SIGXFSZ is not here: the tool ignores it, so that a file-size limit
// makes the write fail and the ordinary failure path reports it.
constexpr int kFixedSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,  SIGTERM, SIGUSR1, SIGUSR2,
                                 SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR,  SIGPIPE,
                                 SIGIO,   SIGSTKFLT, SIGABRT};

// Read by the worker thread as well as the main one; a handler may only
// touch a lock-free atomic.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

void note_signal(int sig)
{
    int none = 0;
    caught.compare_exchange_strong(none, sig);
}

template <typename Step>
void for_each_stop_signal(Step step) noexcept
{
    for (int sig : kFixedSignals)
        step(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        step(sig);
}

}  // namespace

void catch_stop_signals() noexcept
{
    struct sigaction action {};
    action.sa_handler = note_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for_each_stop_signal([&](int sig) { sigaddset(&action.sa_mask, sig); });
    for_each_stop_signal([&](int sig) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            return;
        (void)::sigaction(sig, &action, nullptr);
    });
}

int stop_requested() noexcept
{
    return caught.load(std::memory_order_relaxed);
}

void end_by_stop_signal() noexcept
{
    const int sig = caught.load();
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
