#include "privileges_back.h"

#include "fd_io.h"

#include <unistd.h>

namespace keyveil {

Outcome with_privileges_back(int fd, const Privileges& kept, Wrote wrote, Outcome outcome,
                             Durable durable) noexcept
{
    const GivenBack given = give_back_privileges(fd, kept, wrote);
    if (outcome == Outcome::ok &&
        (given == GivenBack::failed ||
         (given == GivenBack::some && durable == Durable::yes && !synced(::fsync, fd))))
        return Outcome::write_out;
    return outcome;
}

}  // namespace keyveil
