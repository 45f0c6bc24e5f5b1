/* A preload for tests that look at a run half-way: the process's Nth
 * pwrite(2) waits, before it writes, until the test lets it go on. Only the
 * writing thread waits; the process's other threads run on (a stop signal
 * would freeze them all), so the test can watch what they do meanwhile.
 *
 * KEYVEIL_HOLD="N:DIR": call N creates DIR/held, waits until DIR/go exists,
 * then writes. It waits two minutes at most, so that a test that died
 * leaves no process behind for good.
 *
 * KEYVEIL_STOP_AT=N: call N stops the whole process (SIGSTOP) before it
 * writes; the test sends what it means to and continues it.
 *
 * Needs nothing but libc (so it builds for every architecture):
 *   LD_PRELOAD=hold_write.so
 * Under qemu-user the tool's own loader must load it, not the emulator's:
 *   QEMU_SET_ENV=LD_PRELOAD=hold_write.so
 */
/* Both names are defined here, each with its own offset type. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static long hold_at; /* 0: never */
static long stop_at; /* 0: never */
static long calls;
static char held[4096];
static char go[4096];

__attribute__((constructor)) static void setup(void)
{
    const char* stop = getenv("KEYVEIL_STOP_AT");
    if (stop != NULL)
        stop_at = strtol(stop, NULL, 10);
    const char* config = getenv("KEYVEIL_HOLD");
    if (config == NULL)
        return;
    char* dir = NULL;
    const long n = strtol(config, &dir, 10);
    if (dir == config || *dir != ':' || n <= 0)
        return;
    ++dir;
    if (snprintf(held, sizeof held, "%s/held", dir) >= (int)sizeof held ||
        snprintf(go, sizeof go, "%s/go", dir) >= (int)sizeof go)
        return;
    hold_at = n;
}

static void hold(void)
{
    if (hold_at == 0 && stop_at == 0)
        return;
    const long call = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
    const int saved = errno;
    if (call == stop_at)
        raise(SIGSTOP);
    if (call != hold_at) {
        errno = saved;
        return;
    }
    const int fd = open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    const struct timespec pause = {0, 1000000};
    for (long waited = 0; waited < 120000 && access(go, F_OK) != 0; waited++)
        nanosleep(&pause, NULL);
    errno = saved;
}

typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off64_t);

/* The real call behind both names takes a 64-bit offset where off_t has
 * 32 bits too: pwrite64 there, pwrite (its alias) elsewhere. */
static ssize_t held_pwrite(int fd, const void* buf, size_t n, off64_t at)
{
    hold();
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
    return held_pwrite(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at)
{
    return held_pwrite(fd, buf, n, at);
}
