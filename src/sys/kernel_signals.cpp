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

// What a raw rt_sigaction needs on each architecture: the layout of the
// kernel's struct sigaction there, and the way back from the handler.
//
// With SA_RESTORER the kernel returns from a handler through the address
// the action names, which must make the rt_sigreturn call. On x86-64 there
// is no other way back (without one, the return from the handler faults);
// on i386, arm64 and s390x the kernel has a sequence of its own, but libc
// names its own there too and so does the tool, which then does not depend
// on the kernel's or an emulator's having one. Each is the canonical sequence,
// which debuggers recognise as a signal frame. On i386 the kernel builds
// the frame that this sequence undoes only for SA_SIGINFO actions, which
// kernel_catch therefore asks for.
//
// Elsewhere the kernel provides the return path itself and no code of the
// tool's is named: on arm (armel, armhf) its signal page's sequence, in
// the handler's own ARM or Thumb state; on ppc64 its vDSO's (or one it
// writes on the stack), the action's restorer ignored whatever its flags
// say; on riscv64 and mips64 its vDSO's, those two taking no restorer at
// all.
//
// KEYVEIL_RESTORER_FIELD: whether the action has a restorer between its
// flags and its mask. KEYVEIL_FLAGS_FIRST: MIPS's layout, the flags (an
// int) before the handler, no restorer.
#if defined(__x86_64__) && defined(__LP64__)
#define KEYVEIL_RETURN_FROM_HANDLER "movq $15, %rax\n\tsyscall\n"
#define KEYVEIL_RESTORER_FIELD 1
#elif defined(__i386__)
#define KEYVEIL_RETURN_FROM_HANDLER "movl $173, %eax\n\tint $0x80\n"
#define KEYVEIL_RESTORER_FIELD 1
#elif defined(__aarch64__)
#define KEYVEIL_RETURN_FROM_HANDLER "mov x8, #139\n\tsvc #0\n"
#define KEYVEIL_RESTORER_FIELD 1
#elif defined(__s390x__)
#define KEYVEIL_RETURN_FROM_HANDLER "svc 173\n"
#define KEYVEIL_RESTORER_FIELD 1
#elif (defined(__arm__) && defined(__ARM_EABI__)) || defined(__powerpc64__)
#define KEYVEIL_RESTORER_FIELD 1
#elif defined(__riscv) && __riscv_xlen == 64
#define KEYVEIL_RESTORER_FIELD 0
#elif defined(__mips__) && defined(_ABI64) && _MIPS_SIM == _ABI64
#define KEYVEIL_FLAGS_FIRST 1
#endif

#if defined(KEYVEIL_RESTORER_FIELD) || defined(KEYVEIL_FLAGS_FIRST)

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
#endif

namespace keyveil {

namespace {

// The kernel's sigset_t: words of a long, signal 1 in the first word's
// lowest bit whatever the byte order. (On 32-bit arm a 64-bit member
// would be aligned past where the kernel looks for it.)
struct KernelMask {
    static constexpr std::size_t kWords = sizeof(KernelSignalSet) / sizeof(unsigned long);
    unsigned long words[kWords] = {};

    KernelMask() noexcept = default;
    explicit KernelMask(KernelSignalSet set) noexcept
    {
        for (std::size_t i = 0; i < kWords; ++i)
            words[i] = static_cast<unsigned long>(set >> (i * 8 * sizeof(unsigned long)));
    }
};
static_assert(sizeof(KernelMask) == sizeof(KernelSignalSet));

// struct sigaction as the kernel's rt_sigaction takes it: the mask last.
#ifdef KEYVEIL_FLAGS_FIRST
struct KernelAction {
    unsigned int flags = 0;
    std::uintptr_t handler = 0;  // or SIG_DFL (0), SIG_IGN (1)
    KernelMask mask;
};
static_assert(sizeof(KernelAction) == 2 * sizeof(long) + sizeof(KernelMask));
#else
struct KernelAction {
    std::uintptr_t handler = 0;  // or SIG_DFL (0), SIG_IGN (1)
    unsigned long flags = 0;
#if KEYVEIL_RESTORER_FIELD
    std::uintptr_t restorer = 0;
#endif
    KernelMask mask;
};
static_assert(sizeof(KernelAction) ==
              (2 + KEYVEIL_RESTORER_FIELD) * sizeof(long) + sizeof(KernelMask));
#endif

#ifdef KEYVEIL_RETURN_FROM_HANDLER
// SA_RESTORER, which libc's headers keep to themselves
constexpr unsigned long kRestorer = 0x04000000;
#endif
constexpr std::uintptr_t kIgnore = 1;

// An action with room behind it. An emulator may take and give the action
// in a layout other than the kernel's (qemu-user for riscv64 writes back
// more than the kernel's 24 bytes, and on the stack that smashes what lies
// beyond); every field that matters comes first in both, and the room, kept
// zero, keeps the rest of its reads and writes inside this object.
struct ActionRoom {
    KernelAction action;
    unsigned char room[64] = {};
};

bool set_action(int sig, const ActionRoom* action, ActionRoom* old) noexcept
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
    ActionRoom old;
    return set_action(sig, nullptr, &old) && old.action.handler == kIgnore;
}

bool kernel_catch(int sig, void (*handler)(int, siginfo_t*, void*),
                  KernelSignalSet blocked) noexcept
{
    ActionRoom room;
    KernelAction& action = room.action;
    action.handler = reinterpret_cast<std::uintptr_t>(handler);
    action.flags = SA_SIGINFO | SA_RESTART;
#ifdef KEYVEIL_RETURN_FROM_HANDLER
    action.flags |= kRestorer;
    action.restorer = reinterpret_cast<std::uintptr_t>(&keyveil_return_from_handler);
#endif
    action.mask = KernelMask(blocked);
    return set_action(sig, &room, nullptr);
}

void kernel_ignore(int sig) noexcept
{
    ActionRoom room;
    room.action.handler = kIgnore;
    (void)set_action(sig, &room, nullptr);
}

void kernel_default(int sig) noexcept
{
    const ActionRoom room;
    (void)set_action(sig, &room, nullptr);
}

void kernel_unblock_and_raise(int sig) noexcept
{
    const KernelMask set(kernel_signal_bit(sig));
    (void)::syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &set, nullptr, sizeof set);
    (void)::syscall(SYS_tgkill, ::getpid(), ::gettid(), sig);
}

}  // namespace keyveil

#else  // an architecture not named above: the signals libc keeps are left as they are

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
