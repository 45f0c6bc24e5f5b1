#include "in_place.h"

#include "clone_rewrite.h"
#include "overwrite_allocates.h"
#include "overwrite_in_place.h"
#include "privileges.h"

namespace keyveil {

PassRecord rewrite_in_place(const InPlace& job) noexcept
{
    // The clone path gives back what its last step took (swap_contents.h).
    if (const auto cloned = rewrite_by_clone(job))
        return *cloned;
    if (overwrite_allocates(job.out))
        return {Outcome::write_out};
    // A write takes the file's privileges (privileges.h): recorded just
    // before the overwrite, given back after. It is counted as written: one
    // refused before its first write finds the file as recorded, with
    // nothing missing.
    const Privileges privileges = record_privileges(job.out);
    PassRecord record = overwrite_in_place(job);
    record.outcome =
        with_privileges_back(job.out, privileges, Wrote::yes, record.outcome, Durable::no);
    return record;
}

}  // namespace keyveil
