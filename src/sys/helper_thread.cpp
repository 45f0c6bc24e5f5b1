/*
 * Counts the cores open to the process, and starts and joins threads whose stop flag, mutex and
 * condition variable belong to the caller.
 */
#include "helper_thread.h"

#include <sched.h>
#include <signal.h>

namespace keyveil {

unsigned usable_cores() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int cores = CPU_COUNT(&set);
    return cores > 1 ? static_cast<unsigned>(cores) : 1;
}

bool start_small_thread(pthread_t& id, void* (*run)(void*), void* arg, bool quiet) noexcept
{
    pthread_attr_t attr;
    const bool have_attr = ::pthread_attr_init(&attr) == 0;
    if (have_attr)
        (void)::pthread_attr_setstacksize(&attr, 64 * 1024);
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so signals are blocked before pthread_create and
    // the caller's mask is put back after, whether or not it started.
    if (quiet)
        (void)::pthread_sigmask(SIG_SETMASK, &all, &old);
    const bool started = ::pthread_create(&id, have_attr ? &attr : nullptr, run, arg) == 0;
    if (quiet)
        (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (have_attr)
        ::pthread_attr_destroy(&attr);
    return started;
}

bool start_helper_thread(pthread_t& id, void* (*run)(void*), void* arg) noexcept
{
    return start_small_thread(id, run, arg, true);
}

void stop_helper_thread(pthread_t id, pthread_mutex_t& lock, pthread_cond_t& changed,
                        bool& over) noexcept
{
    pthread_mutex_lock(&lock);
    // Set under the lock, so a thread between testing `over` and waiting cannot miss the
    // broadcast.
    over = true;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
    ::pthread_join(id, nullptr);
}

}  // namespace keyveil
