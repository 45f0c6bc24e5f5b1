// What a write takes from a file: the kernel clears its set-user-ID bit,
// and its set-group-ID bit where group execution is on or where the writer
// is outside the file's group, when the writer lacks CAP_FSETID in its
// effective set, and removes its file capabilities (security.capability)
// whoever writes. A file rewritten in place gets back what this run's own
// writes took, where the process may give it, and only where nothing else
// changed the file's owner, group, mode or capability meanwhile.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace keyveil {

// What of a file's status its privileges hang on.
struct PrivilegeState {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;          // the permission bits with S_ISUID, S_ISGID and S_ISVTX
    bool capability = false;  // security.capability present
};

// What of the process bears on what its writes take.
struct Writer {
    bool fsetid = false;    // CAP_FSETID in the effective set: its writes take no mode bits
    bool in_group = false;  // the file's group is its filesystem group or a supplementary one
};

// The bits of `mode` that a write by `writer` clears.
mode_t bits_a_write_takes(mode_t mode, const Writer& writer) noexcept;

// What to give back: mode bits to set again, and whether to set the
// recorded capability again.
struct GiveBack {
    mode_t bits = 0;
    bool capability = false;
};

// The rule, on plain values. Nothing unless the run wrote to the file.
// Otherwise the file must be as `recorded` but for exactly what `writer`'s
// write takes: the same owner and group, the mode less bits_a_write_takes,
// no capability (every write removes it, so one there now was set by
// someone else). Kernels before Linux 6.2 left set-group-ID on a file
// without group execution whoever wrote, so for a writer outside the
// file's group that bit may be there or not. Anything else means another
// program changed the file, and nothing is given back. Where it matches,
// what the write took and the file lacks now comes back.
GiveBack privileges_to_give_back(const PrivilegeState& recorded, const Writer& writer, bool wrote,
                                 const PrivilegeState& now) noexcept;

struct Privileges {
    PrivilegeState state;                // as recorded
    std::size_t capability_size = 0;     // 0: none (or one too large to be a capability set)
    unsigned char capability[256] = {};  // security.capability's value, as read
};

// fd's privileges as they are now: taken just before the run's first
// write to it. Reading them needs nothing but the descriptor.
Privileges record_privileges(int fd) noexcept;

// Ordered: of two results, the worse is the later.
enum class GiveBackOutcome {
    nothing,  // nothing was missing, another program changed the file, or
              // the process may not give it back
    some,     // the file changed: what promises it on disk must sync it
    failed,   // refused for another reason than a lack of rights (EIO, ENOSPC),
              // or the file's status could not be read
};

// Whether the run wrote to the file since `kept` was recorded (or tried
// to: a clone or an exchange that failed may have written part of it).
enum class Wrote { no, yes };

// Gives fd back what privileges_to_give_back says, for this process as it
// is now. Where the process may not (fchmod needs the owner or
// CAP_FOWNER, and then silently keeps set-group-ID off for an owner
// outside the file's group; the capability needs CAP_SETFCAP), it stays
// gone, as after any other writer, and that is no failure. Caught stop
// signals only set their flag meanwhile: none cuts this short.
GiveBackOutcome give_back_privileges(int fd, const Privileges& kept, Wrote wrote) noexcept;

}  // namespace keyveil
