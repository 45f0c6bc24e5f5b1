/* A preload for fault tests: makes chosen libfiu points fail on the Nth call
 * and after, which libfiu alone cannot say.
 *
 * KEYVEIL_FAULTS holds entries "point:first:count:errno" separated by ';'.
 * Calls first .. first+count-1 of `point` fail with `errno` (count 0: every
 * call from `first` on). `point` may name several points joined by '|'
 * ("posix/io/rw/write|posix/io/rw/pwrite"): their calls share one count. With "sigN" in place of the errno, those calls
 * raise signal N from inside the call and then go through unharmed, which
 * delivers a signal at an exact point of the run. Load it together with
 * libfiu's POSIX preload:
 *   LD_PRELOAD="nth_fault.so /usr/lib/fiu/fiu_posix_preload.so"
 *
 * libfiu has no point for preadv2(2), which the tool reads files on the disk
 * with: this preload gives it the point of pread, so that one count names
 * the Nth block however it is read.
 */
/* Both names are defined here, each with its own offset type. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
/* fiu.h makes fiu_fail() a constant 0 unless this is set. */
#define FIU_ENABLE 1
#include <fiu-control.h>
#include <fiu.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>

#define MAX_FAULTS 8
#define MAX_POINTS 4

struct fault {
    char points[MAX_POINTS][64];
    int npoints;
    long first;
    long count;
    long calls;
    int signal; /* raise this instead of failing, if not 0 */
};

static struct fault faults[MAX_FAULTS];
static int nfaults;

static int decide(const char* name, int* failnum, void** failinfo, unsigned int* flags)
{
    (void)failnum;
    (void)failinfo;
    (void)flags;
    for (int i = 0; i < nfaults; i++) {
        struct fault* f = &faults[i];
        int named = 0;
        for (int p = 0; p < f->npoints; p++)
            named = named || strcmp(f->points[p], name) == 0;
        if (!named)
            continue;
        /* Worker threads call in at once: a plain ++ would lose counts. */
        long call = __atomic_add_fetch(&f->calls, 1, __ATOMIC_SEQ_CST);
        int hit = call >= f->first && (f->count == 0 || call < f->first + f->count);
        if (hit && f->signal != 0) {
            raise(f->signal);
            return 0;
        }
        return hit;
    }
    return 0;
}

__attribute__((constructor)) static void setup(void)
{
    const char* config = getenv("KEYVEIL_FAULTS");
    if (config == NULL || fiu_init(0) != 0)
        return;
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", config);
    char* save = NULL;
    for (char* entry = strtok_r(copy, ";", &save); entry != NULL && nfaults < MAX_FAULTS;
         entry = strtok_r(NULL, ";", &save)) {
        struct fault* f = &faults[nfaults];
        long err = 0;
        char names[256];
        char action[16];
        if (sscanf(entry, "%255[^:]:%ld:%ld:%15s", names, &f->first, &f->count, action) != 4)
            continue;
        if (sscanf(action, "sig%d", &f->signal) != 1)
            err = strtol(action, NULL, 10);
        char* names_save = NULL;
        for (char* name = strtok_r(names, "|", &names_save);
             name != NULL && f->npoints < MAX_POINTS; name = strtok_r(NULL, "|", &names_save)) {
            snprintf(f->points[f->npoints], sizeof f->points[0], "%s", name);
            fiu_enable_external(name, 1, (void*)(intptr_t)err, 0, decide);
            f->npoints++;
        }
        nfaults++;
    }
}

typedef ssize_t (*preadv2_fn)(int, const struct iovec*, int, off64_t, int);

/* The real call behind both names takes a 64-bit offset where off_t has
 * 32 bits too: preadv64v2 there, preadv2 (its alias) elsewhere. */
static ssize_t failing_preadv2(int fd, const struct iovec* iov, int iovcnt, off64_t offset,
                               int flags)
{
    if (fiu_fail("posix/io/rw/pread")) {
        void* info = fiu_failinfo();
        errno = info != NULL ? (int)(intptr_t)info : EIO;
        return -1;
    }
    static preadv2_fn real;
    if (real == NULL)
        real = (preadv2_fn)dlsym(RTLD_NEXT, "preadv64v2");
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, iov, iovcnt, offset, flags);
}

ssize_t preadv2(int fd, const struct iovec* iov, int iovcnt, off_t offset, int flags)
{
    return failing_preadv2(fd, iov, iovcnt, offset, flags);
}

ssize_t preadv64v2(int fd, const struct iovec* iov, int iovcnt, off64_t offset, int flags)
{
    return failing_preadv2(fd, iov, iovcnt, offset, flags);
}
