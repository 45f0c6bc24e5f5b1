/* Runs a program as an older Linux would run it: every system call the
 * kernel gained after that version fails as that kernel fails it (ENOSYS),
 * and so do the requests to older calls that it did not know yet, the way
 * it refused them: fcntl commands (EINVAL), preadv2/pwritev2 flags and
 * fallocate modes (EOPNOTSUPP), XFS's exchange and commit ioctls (ENOTTY,
 * as any filesystem answers an ioctl it lacks). A seccomp filter, so
 * everything the program starts runs under it too.
 *
 *   kernel_profile VERSION PROGRAM [ARG...]      e.g. kernel_profile 5.10 ./keyveil in out key
 *
 * Built with PROFILED_PROGRAM defined, it takes no arguments of its own
 * and starts PROFILED_PROGRAM as the version KEYVEIL_KERNEL_PROFILE names
 * (as the running kernel where it is unset or empty), with its own
 * argument vector as it is (argument 0, or none at all), so that it can
 * stand in for that program wherever a test starts it.
 *
 * VERSION is from 3.11 to 6.17 (what this table knows; the calls of 3.11
 * itself and before are always there). What a filter cannot show: calls
 * whose answers changed (statx's mask, copy_file_range across
 * filesystems), and ioctls some filesystems gained later than others
 * (tmpfs's FS_IOC_GETFLAGS, Linux 6.0).
 *
 * Exit status 125 if the filter cannot be installed or VERSION is not
 * one, 127 if PROGRAM cannot be started. Nothing but libc. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define OWN_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define OWN_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define OWN_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__)
#define OWN_ARCH AUDIT_ARCH_ARM
#elif defined(__riscv) && __riscv_xlen == 64
#define OWN_ARCH AUDIT_ARCH_RISCV64
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define OWN_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__s390x__)
#define OWN_ARCH AUDIT_ARCH_S390X
#elif defined(__mips__) && _MIPS_SIM == _ABI64 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define OWN_ARCH AUDIT_ARCH_MIPSEL64
#else
#error "no seccomp architecture for this target"
#endif

/* Calls from 424 on have one number on every architecture, offset on
 * some. */
#if defined(__mips__)
#define NEW(n) (__NR_Linux + (n))
#elif defined(__alpha__)
#define NEW(n) (110 + (n))
#else
#define NEW(n) (n)
#endif
/* Past the last call this table knows: newer than any version it takes. */
#define NEWEST_KNOWN NEW(469)
#define NEWEST_PROFILE V(6, 17)

#define V(major, minor) ((major)*1000 + (minor))

struct since {
    long value;
    int version;
};

/* System calls, by the version that added them. */
static const struct since calls[] = {
#ifdef __NR_sched_setattr
    {__NR_sched_setattr, V(3, 14)},
    {__NR_sched_getattr, V(3, 14)},
#endif
#ifdef __NR_renameat2
    {__NR_renameat2, V(3, 15)},
#endif
#ifdef __NR_seccomp
    {__NR_seccomp, V(3, 17)},
    {__NR_getrandom, V(3, 17)},
    {__NR_memfd_create, V(3, 17)},
#endif
#ifdef __NR_bpf
    {__NR_bpf, V(3, 18)},
#endif
#ifdef __NR_execveat
    {__NR_execveat, V(3, 19)},
#endif
#ifdef __NR_userfaultfd
    {__NR_userfaultfd, V(4, 3)},
    {__NR_membarrier, V(4, 3)},
#endif
#ifdef __NR_mlock2
    {__NR_mlock2, V(4, 4)},
#endif
#ifdef __NR_copy_file_range
    {__NR_copy_file_range, V(4, 5)},
#endif
#ifdef __NR_preadv2
    {__NR_preadv2, V(4, 6)},
    {__NR_pwritev2, V(4, 6)},
#endif
#ifdef __NR_pkey_mprotect
    {__NR_pkey_mprotect, V(4, 9)},
    {__NR_pkey_alloc, V(4, 9)},
    {__NR_pkey_free, V(4, 9)},
#endif
#ifdef __NR_statx
    {__NR_statx, V(4, 11)},
#endif
#ifdef __NR_io_pgetevents
    {__NR_io_pgetevents, V(4, 18)},
#endif
#ifdef __NR_rseq
    {__NR_rseq, V(4, 18)},
#endif
#if defined(__i386__)
    /* The socket calls of their own (before, only socketcall), the
     * process's own segment registers, the System V IPC calls. */
    {__NR_socket, V(4, 3)},
    {__NR_socketpair, V(4, 3)},
    {__NR_bind, V(4, 3)},
    {__NR_connect, V(4, 3)},
    {__NR_listen, V(4, 3)},
    {__NR_accept4, V(4, 3)},
    {__NR_getsockopt, V(4, 3)},
    {__NR_setsockopt, V(4, 3)},
    {__NR_getsockname, V(4, 3)},
    {__NR_getpeername, V(4, 3)},
    {__NR_sendto, V(4, 3)},
    {__NR_sendmsg, V(4, 3)},
    {__NR_recvfrom, V(4, 3)},
    {__NR_recvmsg, V(4, 3)},
    {__NR_shutdown, V(4, 3)},
    {384, V(4, 12)}, /* arch_prctl */
    {393, V(5, 1)},
    {394, V(5, 1)},
    {395, V(5, 1)},
    {396, V(5, 1)},
    {397, V(5, 1)},
    {398, V(5, 1)},
    {399, V(5, 1)},
    {400, V(5, 1)},
    {401, V(5, 1)},
    {402, V(5, 1)},
#endif
#ifdef __NR_clock_gettime64
    /* 32-bit architectures: the calls with 64-bit times. */
    {__NR_clock_gettime64, V(5, 1)},
    {__NR_clock_settime64, V(5, 1)},
    {__NR_clock_adjtime64, V(5, 1)},
    {__NR_clock_getres_time64, V(5, 1)},
    {__NR_clock_nanosleep_time64, V(5, 1)},
    {__NR_timer_gettime64, V(5, 1)},
    {__NR_timer_settime64, V(5, 1)},
    {__NR_timerfd_gettime64, V(5, 1)},
    {__NR_timerfd_settime64, V(5, 1)},
    {__NR_utimensat_time64, V(5, 1)},
    {__NR_pselect6_time64, V(5, 1)},
    {__NR_ppoll_time64, V(5, 1)},
    {__NR_io_pgetevents_time64, V(5, 1)},
    {__NR_recvmmsg_time64, V(5, 1)},
    {__NR_mq_timedsend_time64, V(5, 1)},
    {__NR_mq_timedreceive_time64, V(5, 1)},
    {__NR_semtimedop_time64, V(5, 1)},
    {__NR_rt_sigtimedwait_time64, V(5, 1)},
    {__NR_futex_time64, V(5, 1)},
    {__NR_sched_rr_get_interval_time64, V(5, 1)},
#endif
#if defined(__x86_64__)
    {335, V(6, 11)}, /* uretprobe */
#endif
    {NEW(424), V(5, 1)},  /* pidfd_send_signal */
    {NEW(425), V(5, 1)},  /* io_uring_setup */
    {NEW(426), V(5, 1)},  /* io_uring_enter */
    {NEW(427), V(5, 1)},  /* io_uring_register */
    {NEW(428), V(5, 2)},  /* open_tree */
    {NEW(429), V(5, 2)},  /* move_mount */
    {NEW(430), V(5, 2)},  /* fsopen */
    {NEW(431), V(5, 2)},  /* fsconfig */
    {NEW(432), V(5, 2)},  /* fsmount */
    {NEW(433), V(5, 2)},  /* fspick */
    {NEW(434), V(5, 3)},  /* pidfd_open */
    {NEW(435), V(5, 3)},  /* clone3: glibc's threads fall back to clone */
    {NEW(436), V(5, 9)},  /* close_range */
    {NEW(437), V(5, 6)},  /* openat2 */
    {NEW(438), V(5, 6)},  /* pidfd_getfd */
    {NEW(439), V(5, 8)},  /* faccessat2 */
    {NEW(440), V(5, 10)}, /* process_madvise */
    {NEW(441), V(5, 11)}, /* epoll_pwait2 */
    {NEW(442), V(5, 12)}, /* mount_setattr */
    {NEW(443), V(5, 14)}, /* quotactl_fd */
    {NEW(444), V(5, 13)}, /* landlock_create_ruleset */
    {NEW(445), V(5, 13)}, /* landlock_add_rule */
    {NEW(446), V(5, 13)}, /* landlock_restrict_self */
    {NEW(447), V(5, 14)}, /* memfd_secret */
    {NEW(448), V(5, 15)}, /* process_mrelease */
    {NEW(449), V(5, 16)}, /* futex_waitv */
    {NEW(450), V(5, 17)}, /* set_mempolicy_home_node */
    {NEW(451), V(6, 5)},  /* cachestat */
    {NEW(452), V(6, 6)},  /* fchmodat2 */
    {NEW(453), V(6, 6)},  /* map_shadow_stack */
    {NEW(454), V(6, 7)},  /* futex_wake */
    {NEW(455), V(6, 7)},  /* futex_wait */
    {NEW(456), V(6, 7)},  /* futex_requeue */
    {NEW(457), V(6, 8)},  /* statmount */
    {NEW(458), V(6, 8)},  /* listmount */
    {NEW(459), V(6, 8)},  /* lsm_get_self_attr */
    {NEW(460), V(6, 8)},  /* lsm_set_self_attr */
    {NEW(461), V(6, 8)},  /* lsm_list_modules */
    {NEW(462), V(6, 10)}, /* mseal */
    {NEW(463), V(6, 13)}, /* setxattrat */
    {NEW(464), V(6, 13)}, /* getxattrat */
    {NEW(465), V(6, 13)}, /* listxattrat */
    {NEW(466), V(6, 13)}, /* removexattrat */
    {NEW(467), V(6, 15)}, /* open_tree_attr */
    {NEW(468), V(6, 17)}, /* file_getattr */
    {NEW(469), V(6, 17)}, /* file_setattr */
};

/* fcntl commands (an older kernel: EINVAL). */
static const struct since fcntl_commands[] = {
    {36, V(3, 15)},   {37, V(3, 15)},   {38, V(3, 15)}, /* F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW */
    {1033, V(3, 17)}, {1034, V(3, 17)},                 /* F_ADD_SEALS, F_GET_SEALS */
    {1035, V(4, 13)}, {1036, V(4, 13)}, {1037, V(4, 13)}, {1038, V(4, 13)}, /* the write hints */
    {1027, V(6, 10)},                                                       /* F_DUPFD_QUERY */
    {1028, V(6, 12)},                                                       /* F_CREATED_QUERY */
};

/* ioctls (an older kernel: ENOTTY, whatever the filesystem). */
static const struct since ioctls[] = {
    {_IOC(_IOC_WRITE, 'X', 129, 40), V(6, 10)}, /* XFS_IOC_EXCHANGE_RANGE */
    {_IOC(_IOC_READ, 'X', 130, 88), V(6, 12)},  /* XFS_IOC_START_COMMIT */
    {_IOC(_IOC_WRITE, 'X', 131, 88), V(6, 12)}, /* XFS_IOC_COMMIT_RANGE */
};

/* Bits of a flags argument (an older kernel: EOPNOTSUPP for any bit it
 * lacks). */
static const struct since rw_flags[] = {
    {0x01, V(4, 6)},  /* RWF_HIPRI */
    {0x02, V(4, 7)},  /* RWF_DSYNC */
    {0x04, V(4, 7)},  /* RWF_SYNC */
    {0x08, V(4, 14)}, /* RWF_NOWAIT */
    {0x10, V(4, 16)}, /* RWF_APPEND */
    {0x20, V(6, 9)},  /* RWF_NOAPPEND */
    {0x40, V(6, 11)}, /* RWF_ATOMIC */
    {0x80, V(6, 14)}, /* RWF_DONTCACHE */
};
static const struct since fallocate_modes[] = {
    {0x01, V(2, 6)},  /* FALLOC_FL_KEEP_SIZE */
    {0x02, V(2, 6)},  /* FALLOC_FL_PUNCH_HOLE */
    {0x08, V(3, 15)}, /* FALLOC_FL_COLLAPSE_RANGE */
    {0x10, V(3, 15)}, /* FALLOC_FL_ZERO_RANGE */
    {0x20, V(4, 1)},  /* FALLOC_FL_INSERT_RANGE */
    {0x40, V(4, 9)},  /* FALLOC_FL_UNSHARE_RANGE */
    {0x80, V(6, 17)}, /* FALLOC_FL_WRITE_ZEROES */
};

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

static struct sock_filter program[1024];
static unsigned short length;

static void put(unsigned short code, unsigned char jt, unsigned char jf, unsigned int k)
{
    if (length == COUNT(program)) {
        fputs("kernel_profile: filter too long\n", stderr);
        exit(125);
    }
    program[length++] = (struct sock_filter)BPF_JUMP(code, k, jt, jf);
}

static void fail_with(int error)
{
    put(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | (unsigned int)error);
}

static void load_number(void)
{
    put(BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(struct seccomp_data, nr));
}

/* The low 32 bits of argument i: all that the calls below read of it. */
static void load_argument(unsigned int i)
{
    unsigned int at = (unsigned int)offsetof(struct seccomp_data, args) + 8 * i;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    at += 4;
#endif
    put(BPF_LD | BPF_W | BPF_ABS, 0, 0, at);
}

/* Starts the checks of call `nr`'s argument; end_call() closes them, and
 * other calls skip them. */
static unsigned short begin_call(long nr)
{
    load_number();
    put(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, (unsigned int)nr);
    return (unsigned short)(length - 1);
}

static void end_call(unsigned short jump)
{
    if (length - jump - 1 > 255) {
        fputs("kernel_profile: a call's checks are too long\n", stderr);
        exit(125);
    }
    program[jump].jf = (unsigned char)(length - jump - 1);
}

/* Argument `arg` of call `nr` equal to a value newer than `profile`:
 * fails with `error`. */
static void refuse_values(long nr, unsigned int arg, const struct since* values, size_t n,
                          int profile, int error)
{
    const unsigned short jump = begin_call(nr);
    load_argument(arg);
    for (size_t i = 0; i < n; ++i)
        if (values[i].version > profile) {
            put(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, (unsigned int)values[i].value);
            fail_with(error);
        }
    end_call(jump);
}

/* Argument `arg` of call `nr` with any bit but those `profile` knew:
 * fails with `error`. */
static void refuse_bits(long nr, unsigned int arg, const struct since* bits, size_t n, int profile,
                        int error)
{
    unsigned int known = 0;
    for (size_t i = 0; i < n; ++i)
        if (bits[i].version <= profile)
            known |= (unsigned int)bits[i].value;
    const unsigned short jump = begin_call(nr);
    load_argument(arg);
    put(BPF_JMP | BPF_JSET | BPF_K, 0, 1, ~known);
    fail_with(error);
    end_call(jump);
}

static void build(int profile)
{
    put(BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(struct seccomp_data, arch));
    put(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, OWN_ARCH);
    put(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW);
    load_number();
    for (size_t i = 0; i < COUNT(calls); ++i)
        if (calls[i].version > profile) {
            put(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, (unsigned int)calls[i].value);
            fail_with(ENOSYS);
        }
    /* Anything past the table, up to where a range of numbers ends. */
    put(BPF_JMP | BPF_JGT | BPF_K, 0, 2, NEWEST_KNOWN);
    put(BPF_JMP | BPF_JGE | BPF_K, 1, 0, NEW(1000));
    fail_with(ENOSYS);
    refuse_values(__NR_fcntl, 1, fcntl_commands, COUNT(fcntl_commands), profile, EINVAL);
#ifdef __NR_fcntl64
    refuse_values(__NR_fcntl64, 1, fcntl_commands, COUNT(fcntl_commands), profile, EINVAL);
#endif
    refuse_values(__NR_ioctl, 1, ioctls, COUNT(ioctls), profile, ENOTTY);
#ifdef __NR_preadv2
    refuse_bits(__NR_preadv2, 5, rw_flags, COUNT(rw_flags), profile, EOPNOTSUPP);
    refuse_bits(__NR_pwritev2, 5, rw_flags, COUNT(rw_flags), profile, EOPNOTSUPP);
#endif
    refuse_bits(__NR_fallocate, 1, fallocate_modes, COUNT(fallocate_modes), profile, EOPNOTSUPP);
    put(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW);
}

/* "5.10" or "5.10.0" as V(5, 10); -1 if it is not a version this table
 * can play. */
static int parse_version(const char* text)
{
    char* end = NULL;
    const long major = strtol(text, &end, 10);
    if (end == text || *end != '.')
        return -1;
    const char* minor_text = end + 1;
    const long minor = strtol(minor_text, &end, 10);
    if (end == minor_text || (*end != '\0' && *end != '.') || minor < 0 || minor > 999 ||
        major < 0 || major > 99)
        return -1;
    const int version = V((int)major, (int)minor);
    return version >= V(3, 11) && version <= NEWEST_PROFILE ? version : -1;
}

static void install(const char* version_text)
{
    const int profile = parse_version(version_text);
    if (profile < 0) {
        fprintf(stderr, "kernel_profile: '%s' is not a Linux version from 3.11 to 6.17\n",
                version_text);
        exit(125);
    }
    build(profile);
    const struct sock_fprog filter = {length, program};
    /* With CAP_SYS_ADMIN (root) the program keeps what an exec may give
     * it; without, the kernel takes a filter only from a process that
     * gives that up. */
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0 &&
        (errno != EACCES || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)) {
        fprintf(stderr, "kernel_profile: cannot install the filter: %s\n", strerror(errno));
        exit(125);
    }
}

int main(int argc, char** argv)
{
#if defined(PROFILED_PROGRAM)
    (void)argc;
    const char* version = getenv("KEYVEIL_KERNEL_PROFILE");
    if (version != NULL && *version != '\0')
        install(version);
    execv(PROFILED_PROGRAM, argv);
    fprintf(stderr, "kernel_profile: cannot start %s: %s\n", PROFILED_PROGRAM, strerror(errno));
    return 127;
#else
    if (argc < 3) {
        fputs("Usage: kernel_profile VERSION PROGRAM [ARG...]\n", stderr);
        return 125;
    }
    install(argv[1]);
    execvp(argv[2], argv + 2);
    fprintf(stderr, "kernel_profile: cannot start %s: %s\n", argv[2], strerror(errno));
    return 127;
#endif
}
