// The tables of faults that more than one fixture runs: a large file's
// pass, shared between threads where there are several cores, and sparse
// files rewritten in place, whose reserved blocks must come back.
#pragma once

#include "fault_points.h"
#include "tool_runner.h"

#include <cstddef>
#include <string>
#include <vector>

namespace keyveil_test {

// 24 MiB: past the size at which the work is shared between threads.
inline constexpr std::size_t kLargeSize = 24u << 20;

struct ParallelCase {
    std::string name;
    std::string faults;  // KEYVEIL_FAULTS
    std::string verb;    // "read" or "write"; empty: ended by a signal
};

// Faults at the first, a middle and the last block of a kLargeSize IN on
// `path`. Only the call named fails, so that the undo's own calls go
// through.
std::vector<ParallelCase> parallel_cases(Path path);

struct SparseCase {
    std::string name;
    std::size_t size;
    std::string faults;
    std::string verb;  // the failure's "read" or "write"; empty: ended by SIGTERM
};

// Faults in the middle of a sparse file rewritten in place: 64 MiB with
// 8 KiB of data takes the parallel pass; a few blocks, the single stream.
std::vector<SparseCase> sparse_cases();

// Where a sparse case's file of `size` bytes holds its data (make_sparse).
std::vector<std::size_t> sparse_data_at(std::size_t size);

// The run on `path` ended as `c` says.
void expect_outcome(const RunResult& r, const SparseCase& c, const std::string& path);

}  // namespace keyveil_test
