// The last word of a rewrite in place: the file gets back the privileges
// the rewrite's writes took (privileges.h), and the outcome says whether
// that held.
#pragma once

#include "outcome.h"
#include "privileges.h"

namespace keyveil {

// Whether an ok rewrite promises the file on disk.
enum class SyncAfter { no, yes };

// The outcome of a rewrite, once fd has been given back its privileges:
// ok becomes write_out, with the new bytes in place, where that failed, or
// where `sync_after` and the fsync after it failed. Any other outcome stays.
Outcome with_privileges_back(int fd, const Privileges& kept, Wrote wrote, Outcome outcome,
                             SyncAfter sync_after) noexcept;

}  // namespace keyveil
