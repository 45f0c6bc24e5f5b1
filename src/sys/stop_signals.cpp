#include "stop_signals.h"

#include "helper_thread.h"
#include "kernel_signals.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define KEYVEIL_KNOWS_SINGLE_THREADED 1
#endif
#include <sys/syscall.h>
#include <unistd.h>

namespace keyveil {

namespace {

// Every signal whose default action ends the process, but those that
// cannot be caught and the faults (below). SIGXFSZ is not here: the tool
// ignores it, so that a file-size limit makes the write fail and the
// ordinary failure path reports it.
constexpr int kFixedSignals[] = {SIGHUP,    SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                                 SIGXCPU,   SIGVTALRM, SIGPROF, SIGPWR,  SIGPIPE, SIGIO,
#ifdef SIGSTKFLT  // not on MIPS
                                 SIGSTKFLT,
#endif
                                 SIGABRT};

// The signals of a fault: the kernel raises them in the process that made
// it, but anyone may send them as well (kill -SEGV).
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};

// Read by the worker thread as well as the main one; a handler may only
// touch a lock-free atomic.
std::atomic<int> caught{0};
#if !(defined(__arm__) && ATOMIC_INT_LOCK_FREE == 1)
static_assert(std::atomic<int>::is_always_lock_free);
#endif  // armv5 (armel): libgcc's atomics there go through the kernel's lock-free helper

void note_signal(int sig)
{
    int none = 0;
    caught.compare_exchange_strong(none, sig);
}

void note_kernel_signal(int sig, siginfo_t*, void*)
{
    note_signal(sig);
}

// The kernel lets no other process send a code above 0 (kill, sigqueue,
// tgkill), so a code above 0 is the kernel's own, for a fault of the
// calling thread (a bad address, an illegal instruction, a breakpoint, a
// seccomp filter's SIGSYS). That signal is raised again, to be delivered
// as the handler returns, in the fault's own context, so that the status
// and any core dump are that signal's; returning alone would not do for
// SIGSYS and SIGTRAP, whose cause does not repeat.
void note_fault_signal(int sig, siginfo_t* info, void*)
{
    if (info == nullptr || info->si_code <= 0) {
        note_signal(sig);
        return;
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(sig, &action, nullptr);
    (void)::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(::syscall(SYS_gettid)), sig);
}

// The real-time signals below libc's SIGRTMIN (kernel_signals.h): on
// glibc 32, its thread cancellation, and 33, its setuid across threads.
// Their handler takes the place of glibc's: the tool cancels no thread and
// changes no ids, the only uses glibc makes of them.
bool kept_by_libc(int sig)
{
    return sig >= kKernelRealtimeMin && sig < SIGRTMIN;
}

template <typename Step>
void for_each_stop_signal(Step step) noexcept
{
    for (int sig : kFixedSignals)
        step(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        step(sig);
}

void* nothing(void*) noexcept
{
    return nullptr;
}

// glibc sets itself up for threads in the call that starts the first one:
// it puts its own handler on signal 33 then, which drops a 33 from outside.
// Done here, before the tool's handler goes on, by starting a thread that
// does nothing, it cannot undo that handler in the middle of a run,
// whether the run starts threads of its own or not. The set-up is over
// when the call returns; nothing waits for that thread to end.
// Before glibc 2.32 there is no flag to ask, and the thread is started
// whatever: where libc is set up already, it costs a little and changes
// nothing.
void let_libc_prepare_threads() noexcept
{
#ifdef KEYVEIL_KNOWS_SINGLE_THREADED
    if (__libc_single_threaded == 0)
        return;
#endif
    pthread_t id;
    if (start_helper_thread(id, nothing, nullptr))
        (void)::pthread_detach(id);
}

void catch_kept_by_libc(KernelSignalSet blocked) noexcept
{
    if (!kernel_handlers_supported())
        return;
    // What was ignored when the tool started is read first: glibc's set-up
    // replaces even SIG_IGN.
    KernelSignalSet ignored = 0;
    for (int sig = kKernelRealtimeMin; kept_by_libc(sig); ++sig)
        if (kernel_signal_ignored(sig))
            ignored |= kernel_signal_bit(sig);
    let_libc_prepare_threads();
    for (int sig = kKernelRealtimeMin; kept_by_libc(sig); ++sig) {
        if ((ignored & kernel_signal_bit(sig)) != 0)
            kernel_ignore(sig);
        else
            (void)kernel_catch(sig, note_kernel_signal, blocked);
    }
}

}  // namespace

void catch_stop_signals() noexcept
{
    struct sigaction action {};
    action.sa_handler = note_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    KernelSignalSet blocked = 0;
    for_each_stop_signal([&](int sig) {
        sigaddset(&action.sa_mask, sig);
        blocked |= kernel_signal_bit(sig);
    });
    for (int sig : kFaultSignals) {
        sigaddset(&action.sa_mask, sig);
        blocked |= kernel_signal_bit(sig);
    }
    for (int sig = kKernelRealtimeMin; kept_by_libc(sig); ++sig)
        blocked |= kernel_signal_bit(sig);
    catch_kept_by_libc(blocked);
    const auto catch_unless_ignored = [](int sig, const struct sigaction& how) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            return;
        (void)::sigaction(sig, &how, nullptr);
    };
    for_each_stop_signal([&](int sig) { catch_unless_ignored(sig, action); });
    struct sigaction fault = action;
    fault.sa_sigaction = note_fault_signal;
    fault.sa_flags = SA_RESTART | SA_SIGINFO;
    for (int sig : kFaultSignals)
        catch_unless_ignored(sig, fault);
}

int stop_requested() noexcept
{
    return caught.load(std::memory_order_relaxed);
}

void end_by_stop_signal() noexcept
{
    const int sig = caught.load();
    if (kept_by_libc(sig)) {
        // libc would refuse each step for this one.
        kernel_default(sig);
        kernel_unblock_and_raise(sig);
    } else {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        (void)::sigaction(sig, &action, nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        (void)::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        (void)::raise(sig);
    }
    // Only reached if the signal did not end the process (it cannot be,
    // with its default action restored): the shell's number for it.
    ::_exit(128 + sig);
}

}  // namespace keyveil
