/*
 * Runs the give-back whatever the outcome, then lets its failure, or that of an fsync made only
 * when it reports `some`, turn ok into write_out.
 */
#include "privileges_back.h"

#include "fd_io.h"

#include <unistd.h>

namespace keyveil {

Outcome with_privileges_back(int fd, const Privileges& kept, Wrote wrote, Outcome outcome,
                             SyncAfter sync_after) noexcept
{
    const GiveBackOutcome given = give_back_privileges(fd, kept, wrote);
    if (outcome == Outcome::ok &&
        (given == GiveBackOutcome::failed ||
         (given == GiveBackOutcome::some && sync_after == SyncAfter::yes && !synced(::fsync, fd))))
        return Outcome::write_out;
    return outcome;
}

}  // namespace keyveil
