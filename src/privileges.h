// What a write takes from a file: the kernel clears its set-user-ID bit,
// and its set-group-ID bit where group execution is on, when the writer
// lacks CAP_FSETID, and removes its file capabilities (security.capability)
// whoever writes. A file rewritten in place gets them back where the
// process may give them.
#pragma once

#include "range_pass.h"

#include <cstddef>
#include <sys/types.h>

namespace keyveil {

struct Privileges {
    mode_t bits = 0;                    // S_ISUID and S_ISGID as they were
    std::size_t capability_size = 0;    // 0: none (or one too large to be a capability set)
    unsigned char capability[256] = {};  // security.capability's value, as read
};

// fd's privileges as they are now: taken before the first write to it.
// Reading them needs nothing but the descriptor.
Privileges record_privileges(int fd) noexcept;

// Whether an ok rewrite promises the file on disk.
enum class Durable { no, yes };

// Gives fd back what of `kept` the writes since took away, and returns the
// record of the rewrite that wrote, with its outcome kept: every outcome
// but a refusal before the first write has written to the file, undo and
// clone-back included. Where the process may not give something back
// (fchmod needs the owner or CAP_FOWNER, and then silently keeps
// set-group-ID off for an owner outside the file's group; the capability
// needs CAP_SETFCAP), it stays gone, as after any other writer, and the
// run does not fail for it. Any other failure turns an ok outcome into
// write_out with the new bytes in place, as does, where `durable`, a
// failing fsync of what was given back.
RangeRecord restore_privileges(int fd, const Privileges& kept, RangeRecord rewrite,
                               Durable durable) noexcept;

}  // namespace keyveil
