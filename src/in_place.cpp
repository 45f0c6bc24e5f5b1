/*
 * Tries a clone first, and overwrites only where the clone gives no result and existing bytes need
 * no new blocks.
 */
#include "in_place.h"

#include "clone_rewrite.h"
#include "copy_on_write.h"
#include "overwrite_in_place.h"
#include "privileges.h"
#include "stop_signals.h"

namespace keyveil {

RangeRecord rewrite_in_place(const InPlace& job) noexcept
{
    catch_stop_signals();
    // Taken before either route writes, so what is put back predates the run.
    const Privileges privileges = record_privileges(job.out);
    if (const auto cloned = rewrite_by_clone(job))
        return with_privileges_back(job.out, privileges, *cloned, Durable::yes);
    if (overwrite_allocates(job.out))
        return {Outcome::write_out};
    return with_privileges_back(job.out, privileges, overwrite_in_place(job), Durable::no);
}

}  // namespace keyveil
