// What the process itself may do to a file: its capabilities and groups.
#pragma once

#include <sys/types.h>

namespace keyveil {

// Whether capability `cap` (CAP_FSETID, CAP_FOWNER, ...) is in the
// process's effective set; false where that cannot be read.
bool has_effective_capability(int cap) noexcept;

// Whether the process is in `group`, by its effective group or one of its
// supplementary groups. The kernel asks about the filesystem group, which
// follows the effective one unless a program moved it apart (setfsgid).
bool in_group(gid_t group) noexcept;

}  // namespace keyveil
