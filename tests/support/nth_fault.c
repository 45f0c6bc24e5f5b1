/* A preload for fault tests: makes chosen libfiu points fail on the Nth call
 * and after, which libfiu alone cannot say.
 *
 * KEYVEIL_FAULTS holds entries "point:first:count:errno" separated by ';'.
 * Calls first .. first+count-1 of `point` fail with `errno` (count 0: every
 * call from `first` on). `point` may name several points joined by '|'
 * ("posix/io/rw/write|posix/io/rw/pwrite"): their calls share one count.
 * With "sigN" in place of the errno, those calls raise signal N from inside
 * the call and then go through unharmed, which delivers a signal at an
 * exact point of the run. Load it together with libfiu's POSIX preload:
 *   LD_PRELOAD="nth_fault.so /usr/lib/fiu/fiu_posix_preload.so"
 */
#define _GNU_SOURCE
/* fiu.h declares fiu_init() only where this is set (else a macro). */
#define FIU_ENABLE 1
#include <fiu-control.h>
#include <fiu.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
