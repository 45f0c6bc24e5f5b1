#include "in_place.h"

#include "clone_rewrite.h"
#include "overwrite_allocates.h"
#include "overwrite_in_place.h"

namespace keyveil {

RangeRecord rewrite_in_place(const InPlace& job) noexcept
{
    if (const auto cloned = rewrite_by_clone(job))
        return *cloned;
    if (overwrite_allocates(job.out))
        return {Outcome::write_out};
    return overwrite_in_place(job);
}

}  // namespace keyveil
