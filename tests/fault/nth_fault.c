/* A preload for fault tests: makes chosen libfiu points fail on the Nth call
 * and after, which libfiu alone cannot say.
 *
 * KEYVEIL_FAULTS holds entries "point:first:count:errno" separated by ';'.
 * Calls first .. first+count-1 of `point` fail with `errno` (count 0: every
 * call from `first` on). With "sigN" in place of the errno, those calls
 * raise signal N from inside the call and then go through unharmed, which
 * delivers a signal at an exact point of the run. Load it together with
 * libfiu's POSIX preload:
 *   LD_PRELOAD="nth_fault.so /usr/lib/fiu/fiu_posix_preload.so"
 */
#include <fiu.h>
#include <fiu-control.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_FAULTS 8

struct fault {
    char point[64];
    long first;
    long count;
    long calls;
    int signal;  /* raise this instead of failing, if not 0 */
};

static struct fault faults[MAX_FAULTS];
static int nfaults;

static int decide(const char *name, int *failnum, void **failinfo, unsigned int *flags)
{
    (void)failnum;
    (void)failinfo;
    (void)flags;
    for (int i = 0; i < nfaults; i++) {
        struct fault *f = &faults[i];
        if (strcmp(f->point, name) != 0)
            continue;
        long call = ++f->calls;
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
    const char *config = getenv("KEYVEIL_FAULTS");
    if (config == NULL || fiu_init(0) != 0)
        return;
    char copy[1024];
    snprintf(copy, sizeof copy, "%s", config);
    char *save = NULL;
    for (char *entry = strtok_r(copy, ";", &save); entry != NULL && nfaults < MAX_FAULTS;
         entry = strtok_r(NULL, ";", &save)) {
        struct fault *f = &faults[nfaults];
        long err = 0;
        char action[16];
        if (sscanf(entry, "%63[^:]:%ld:%ld:%15s", f->point, &f->first, &f->count, action) != 4)
            continue;
        if (sscanf(action, "sig%d", &f->signal) != 1)
            err = strtol(action, NULL, 10);
        fiu_enable_external(f->point, 1, (void *)(intptr_t)err, 0, decide);
        nfaults++;
    }
}
