// The threads a pass starts beside the writer: how many cores may run the
// process, and a small thread that leaves every signal to the others.
#pragma once

#include <pthread.h>

namespace keyveil {

// How many cores this process may run on (its affinity), or 1 if that
// cannot be told.
unsigned usable_cores() noexcept;

// Starts `run(arg)` on a thread with a small stack (it needs little, and
// memory stays bounded) and every signal that libc lets it block blocked
// from its first instruction on, so that a stop signal reaches the writer,
// which checks between blocks. (Signals 32 and 33, which glibc keeps
// unblocked, may come to it; their handler only notes them, as any.)
// False if no thread could be had.
bool start_helper_thread(pthread_t& id, void* (*run)(void*), void* arg) noexcept;

// The same, with every signal blocked if `quiet`, else with the caller's
// mask: a thread that shares the writer's work and checks for stop signals
// itself may take them (a signal raised in its own call is its own).
bool start_small_thread(pthread_t& id, void* (*run)(void*), void* arg, bool quiet) noexcept;

// Ends a helper thread that waits on `changed` under `lock` and returns once
// it finds `over` set: sets it, wakes the thread, and waits for it to end.
void stop_helper_thread(pthread_t id, pthread_mutex_t& lock, pthread_cond_t& changed,
                        bool& over) noexcept;

}  // namespace keyveil
