#include "in_place.h"

#include "clone_rewrite.h"
#include "overwrite_allocates.h"
#include "overwrite_in_place.h"
#include "privileges.h"

namespace keyveil {

PassRecord rewrite_in_place(const InPlace& job) noexcept
{
    // Every path but the refusal writes to the file, and a write takes its
    // privileges (privileges.h): recorded before, given back after.
    const Privileges privileges = record_privileges(job.out);
    const auto cloned = rewrite_by_clone(job);
    if (!cloned && overwrite_allocates(job.out))
        return {Outcome::write_out};
    PassRecord record = cloned ? *cloned : overwrite_in_place(job);
    record.outcome = with_privileges_back(job.out, privileges, record.outcome,
                                          cloned ? Durable::yes : Durable::no);
    return record;
}

}  // namespace keyveil
