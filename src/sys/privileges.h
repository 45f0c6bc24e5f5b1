// What a write takes from a file: the kernel clears its set-user-ID bit,
// and its set-group-ID bit where group execution is on, when the writer
// lacks CAP_FSETID, and removes its file capabilities (security.capability)
// whoever writes. A file rewritten in place gets them back where the
// process may give them.
#pragma once

#include "outcome.h"

#include <cstddef>
#include <sys/types.h>

namespace keyveil {

struct Privileges {
    mode_t bits = 0;                     // S_ISUID and S_ISGID as they were
    std::size_t capability_size = 0;     // 0: none (or one too large to be a capability set)
    unsigned char capability[256] = {};  // security.capability's value, as read
};

// fd's privileges as they are now: taken before the first write to it.
// Reading them needs nothing but the descriptor.
Privileges record_privileges(int fd) noexcept;

// Ordered: of two results, the worse is the later.
enum class GivenBack {
    nothing,  // nothing was missing, or the process may not give it back
    some,     // the file changed: what promises it on disk must sync it
    failed,   // refused for another reason than a lack of rights (EIO, ENOSPC)
};

// Gives fd back what of `kept` the writes since took away. Where the
// process may not (fchmod needs the owner or CAP_FOWNER, and then silently
// keeps set-group-ID off for an owner outside the file's group; the
// capability needs CAP_SETFCAP), it stays gone, as after any other writer,
// and that is no failure. Caught stop signals only set their flag
// meanwhile: none cuts this short.
GivenBack give_back_privileges(int fd, const Privileges& kept) noexcept;

// Whether an ok rewrite promises the file on disk.
enum class Durable { no, yes };

// The outcome of a rewrite that may have written to fd (every path but a
// refusal before the first write, undo and clone-back included), once fd
// has been given back its privileges: ok becomes write_out, with the new
// bytes in place, where that failed, or where `durable` and the fsync
// after it failed. Any other outcome stays.
Outcome with_privileges_back(int fd, const Privileges& kept, Outcome outcome,
                             Durable durable) noexcept;

}  // namespace keyveil
