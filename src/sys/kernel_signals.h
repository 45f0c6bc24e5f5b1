// Signal actions and masks through the kernel's own calls, for the signals
// that libc keeps to itself: glibc's sigaction and sigaddset refuse the
// kernel's first two real-time signals (32 and 33), which the kernel still
// delivers from anyone with their default action, "terminate".
#pragma once

#include <csignal>
#include <cstdint>

namespace keyveil {

// The kernel's first real-time signal; libc's SIGRTMIN lies past the ones
// it keeps.
constexpr int kKernelRealtimeMin = 32;

// A set of signals as the kernel takes it: bit N - 1 for signal N. MIPS
// has 127 signals, the others 64.
#if defined(__mips__) && defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 KernelSignalSet;
#else
using KernelSignalSet = std::uint64_t;
#endif

constexpr KernelSignalSet kernel_signal_bit(int sig) noexcept
{
    return KernelSignalSet{1} << (sig - 1);
}

// True where this build knows the kernel's action for the architecture
// and the way back from a handler: amd64, arm64, armel, armhf, i386,
// mips64el, ppc64el, riscv64 and s390x. Elsewhere the functions below
// change nothing, kernel_catch fails and kernel_signal_ignored is false.
bool kernel_handlers_supported() noexcept;

// True if `sig`'s action is now SIG_IGN (inherited from the parent, say).
bool kernel_signal_ignored(int sig) noexcept;

// Makes `handler` the action of `sig`, with `blocked` blocked while it
// runs and interrupted calls restarted. False if that cannot be done.
bool kernel_catch(int sig, void (*handler)(int, siginfo_t*, void*),
                  KernelSignalSet blocked) noexcept;

// Makes `sig`'s action SIG_IGN, or its default one.
void kernel_ignore(int sig) noexcept;
void kernel_default(int sig) noexcept;

// Unblocks `sig` in the calling thread, then sends it to that thread.
void kernel_unblock_and_raise(int sig) noexcept;

}  // namespace keyveil
