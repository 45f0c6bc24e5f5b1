// The signals that end a process by default and come from outside it
// (SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGALRM, SIGXCPU, the real-time
// signals, 32 and 33 that glibc keeps for itself included, ...), caught
// while a run has something to put back before it ends: a file rewritten
// in place, a new OUT filled ahead of the stream.
#pragma once

namespace keyveil {

// From now until the process ends, every such signal only sets a flag,
// which the passes read between blocks; a second one changes nothing. A
// signal that was ignored when the tool started (nohup, a background job)
// stays ignored. SIGKILL and SIGSTOP cannot be caught. SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGTRAP and SIGSYS are stops too when another process
// sends them; raised by the kernel for a fault of the tool's own, in any
// of its threads, they end the process at once by their default action,
// with nothing put back. Handlers stay in place to the end, so a signal
// that comes after the last byte was written cannot make a finished run
// look unfinished.
void catch_stop_signals() noexcept;

// The first signal caught, or 0. Safe from any thread.
int stop_requested() noexcept;

// Ends the process by the signal caught, with its default action, so that
// the parent sees a death by that very signal, as it would have without
// the handler (a shell shows 130 for SIGINT, 143 for SIGTERM, and a loop
// stops on it). Prints nothing.
[[noreturn]] void end_by_stop_signal() noexcept;

}  // namespace keyveil
