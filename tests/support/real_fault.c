/* A preload for tests of a fault of the tool's own: the process's Nth
 * pwrite(2) makes a real fault in the thread that calls it, the kind the
 * kernel raises for a bug (not a signal sent by anyone), before it writes.
 * Needs nothing but libc:
 *   LD_PRELOAD=real_fault.so KEYVEIL_REAL_FAULT="N:SIGNAL"
 * SIGNAL is the number of the signal the fault raises: SIGSEGV (a store
 * into a page that allows none), SIGBUS (a read of a mapped page past the
 * end of its file), SIGILL (an undefined instruction), SIGFPE (an integer
 * division by zero; x86 only), SIGTRAP (a breakpoint instruction), SIGSYS
 * (a system call that a seccomp filter installed just before traps). A
 * signal it cannot raise here, or a fault a handler returns from, makes
 * the call fail with ENOSYS.
 */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static long fault_at; /* 0: never */
static int fault_signal;
static long calls;

__attribute__((constructor)) static void setup(void)
{
    const char* config = getenv("KEYVEIL_REAL_FAULT");
    if (config == NULL)
        return;
    char* rest = NULL;
    const long n = strtol(config, &rest, 10);
    if (rest == config || *rest != ':' || n <= 0)
        return;
    fault_signal = atoi(rest + 1);
    fault_at = n;
}

#if defined(__x86_64__)
#define AUDIT_ARCH_HERE AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define AUDIT_ARCH_HERE AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define AUDIT_ARCH_HERE AUDIT_ARCH_AARCH64
#endif

/* Each returns only where it could not fault. */
static void segv(void)
{
    volatile char* page = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED)
        page[0] = 1;
}

static void bus(void)
{
    const int fd = (int)syscall(SYS_memfd_create, "real-fault", 0);
    if (fd < 0)
        return;
    volatile char* page = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (page != MAP_FAILED)
        (void)page[0]; /* the file is empty: no page to read */
}

static void ill(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("ud2");
#elif defined(__aarch64__)
    __asm__ volatile(".inst 0x00000000");
#endif
}

static void fpe(void)
{
#if defined(__x86_64__) || defined(__i386__)
    volatile int zero = 0;
    volatile int one = 1;
    one = one / zero;
#endif
}

static void trap(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("int3");
#elif defined(__aarch64__)
    __asm__ volatile("brk #0");
#endif
}

static void sys(void)
{
#ifdef AUDIT_ARCH_HERE
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_HERE, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        return;
    (void)syscall(SYS_getppid);
#endif
}

static void fault(void)
{
    switch (fault_signal) {
    case SIGSEGV:
        segv();
        break;
    case SIGBUS:
        bus();
        break;
    case SIGILL:
        ill();
        break;
    case SIGFPE:
        fpe();
        break;
    case SIGTRAP:
        trap();
        break;
    case SIGSYS:
        sys();
        break;
    }
}

typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off64_t);

static ssize_t faulting_pwrite(int fd, const void* buf, size_t n, off64_t at)
{
    if (fault_at != 0 && __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) == fault_at) {
        fault();
        errno = ENOSYS; /* no fault here, or one that a handler returned from */
        return -1;
    }
    static pwrite_fn real;
    if (real == NULL)
        real = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite64");
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, buf, n, at);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at)
{
    return faulting_pwrite(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at)
{
    return faulting_pwrite(fd, buf, n, at);
}
