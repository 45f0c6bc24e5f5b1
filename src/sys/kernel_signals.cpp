#include "kernel_signals.h"

#include <sys/syscall.h>
#include <unistd.h>
#ifdef __GLIBC__
#if !__GLIBC_PREREQ(2, 30)
// The call itself where glibc has no wrapper for it yet.
static pid_t gettid() noexcept
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}
#endif
#endif

// The kernel returns from a handler through the address the action names
// (SA_RESTORER), which must make the rt_sigreturn call; on x86-64 there is
// no other way back (without one, the return from the handler faults).
// Each is the canonical sequence, which debuggers recognise as a signal
// frame. On i386 the kernel builds the frame that this sequence undoes
// only for SA_SIGINFO actions, which kernel_catch therefore asks for.
#if defined(__x86_64__) && defined(__LP64__)
#define KEYVEIL_RETURN_FROM_HANDLER "movq $15, %rax\n\tsyscall\n"
#elif defined(__i386__)
#define KEYVEIL_RETURN_FROM_HANDLER "movl $173, %eax\n\tint $0x80\n"
#elif defined(__aarch64__)
#define KEYVEIL_RETURN_FROM_HANDLER "mov x8, #139\n\tsvc #0\n"
#endif

#ifdef KEYVEIL_RETURN_FROM_HANDLER

extern "C" void keyveil_return_from_handler() noexcept;

asm(".pushsection .text\n"
    ".globl keyveil_return_from_handler\n"
    ".hidden keyveil_return_from_handler\n"
    ".type keyveil_return_from_handler, %function\n"
    ".balign 16\n"
    "keyveil_return_from_handler:\n\t" KEYVEIL_RETURN_FROM_HANDLER
    ".size keyveil_return_from_handler, . - keyveil_return_from_handler\n"
    ".popsection\n");

namespace keyveil {

namespace {

// struct sigaction as the kernel takes it on these three: the mask last.
struct KernelAction {
    std::uintptr_t handler = 0;  // or SIG_DFL (0), SIG_IGN (1)
    unsigned long flags = 0;
    std::uintptr_t restorer = 0;
    KernelSignalSet mask = 0;
};
static_assert(sizeof(KernelAction) == 3 * sizeof(long) + sizeof(KernelSignalSet));

constexpr unsigned long kRestorer = 0x04000000;  // SA_RESTORER, which libc's headers keep to themselves
constexpr std::uintptr_t kIgnore = 1;

bool set_action(int sig, const KernelAction* action, KernelAction* old) noexcept
{
    return ::syscall(SYS_rt_sigaction, sig, action, old, sizeof(KernelSignalSet)) == 0;
}

}  // namespace

bool kernel_handlers_supported() noexcept
{
    return true;
}

bool kernel_signal_ignored(int sig) noexcept
{
    KernelAction old;
    return set_action(sig, nullptr, &old) && old.handler == kIgnore;
}

bool kernel_catch(int sig, void (*handler)(int, siginfo_t*, void*), KernelSignalSet blocked) noexcept
{
    KernelAction action;
    action.handler = reinterpret_cast<std::uintptr_t>(handler);
    action.flags = SA_SIGINFO | SA_RESTART | kRestorer;
    action.restorer = reinterpret_cast<std::uintptr_t>(&keyveil_return_from_handler);
    action.mask = blocked;
    return set_action(sig, &action, nullptr);
}

void kernel_ignore(int sig) noexcept
{
    KernelAction action;
    action.handler = kIgnore;
    (void)set_action(sig, &action, nullptr);
}

void kernel_default(int sig) noexcept
{
    const KernelAction action;
    (void)set_action(sig, &action, nullptr);
}

void kernel_unblock_and_raise(int sig) noexcept
{
    const KernelSignalSet set = kernel_signal_bit(sig);
    (void)::syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &set, nullptr, sizeof set);
    (void)::syscall(SYS_tgkill, ::getpid(), ::gettid(), sig);
}

}  // namespace keyveil

#else  // no handler code of ours here: the signals libc keeps are left as they are

namespace keyveil {

bool kernel_handlers_supported() noexcept
{
    return false;
}

bool kernel_signal_ignored(int) noexcept
{
    return false;
}

bool kernel_catch(int, void (*)(int, siginfo_t*, void*), KernelSignalSet) noexcept
{
    return false;
}

void kernel_ignore(int) noexcept {}

void kernel_default(int) noexcept {}

void kernel_unblock_and_raise(int) noexcept {}

}  // namespace keyveil

#endif
