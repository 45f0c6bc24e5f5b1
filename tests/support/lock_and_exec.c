/* A wrapper that locks part of a file, then becomes the command it is
 * given, as a script that locks a file and execs a program on it does: the
 * POSIX lock stays the process's, held by the program it execs.
 *   lock_and_exec FILE START LENGTH DIR COMMAND [ARG...]
 * takes a write lock (fcntl F_SETLK) on LENGTH bytes of FILE from START (0:
 * to its end, however far it grows) through a descriptor the command
 * inherits, creates DIR/locked, waits until DIR/go exists (10 s at most),
 * then execs the command. Status 124 if the lock cannot be had, 123 if go
 * never came, 127 if the command cannot be started. Needs nothing but libc.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    char locked[4096];
    char go[4096];
    if (argc < 6 || snprintf(locked, sizeof locked, "%s/locked", argv[4]) >= (int)sizeof locked ||
        snprintf(go, sizeof go, "%s/go", argv[4]) >= (int)sizeof go)
        return 125;
    const int fd = open(argv[1], O_RDWR);
    struct flock range = {0};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = (off_t)atoll(argv[2]);
    range.l_len = (off_t)atoll(argv[3]);
    if (fd < 0 || fcntl(fd, F_SETLK, &range) != 0)
        return 124;
    const int mark = open(locked, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (mark < 0)
        return 124;
    close(mark);
    const struct timespec pause = {0, 1000000};
    for (int waited = 0; access(go, F_OK) != 0; waited++) {
        if (waited == 10000)
            return 123;
        nanosleep(&pause, NULL);
    }
    execvp(argv[5], argv + 5);
    return 127;
}
