/*
 * Turns positions in a file into fault entries, with the outcome each run should have. Pass
 * translates a block number into the number of the call that moves it, so the tables follow the
 * block size. expect_outcome() then reads a sparse case's verb to choose between a signal and an
 * error message.
 */
#include "fault_tables.h"

#include <cerrno>
#include <csignal>

namespace keyveil_test {

std::vector<ParallelCase> parallel_cases(Path path)
{
    const Pass pass(kLargeSize, path);
    const std::size_t blocks = pass.blocks();
    // Integer division rounds down: with 24 blocks this is block 7, the middle read below is block
    // 11 and the middle write block 14.
    const std::size_t cut = blocks * 5 / 16;  // the block whose write is cut short
    return {
        // The first block is read before OUT is opened: block 2's is the
        // pass's first read.
        {"first read fails", pass.pread_of(2).fails(EIO), "read"},
        {"a middle read fails", pass.pread_of(blocks * 5 / 12 + 1).fails(EIO), "read"},
        {"the last data read fails", pass.pread_of(blocks).fails(EIO), "read"},
        {"first write fails", pass.pwrite_of(1).fails(ENOSPC), "write"},
        {"a middle write fails", pass.pwrite_of(blocks / 2 + 2).fails(ENOSPC), "write"},
        {"a write fails part-way through a block",
         all_of({pass.pwrite_of(cut).cut_short(), pass.pwrite_of(cut).next().fails(ENOSPC)}),
         "write"},
    };
}

std::vector<SparseCase> sparse_cases()
{
    const std::size_t large_size = 64u << 20;
    const Pass large(large_size, Path::in_place);
    const std::size_t middle = large.blocks() / 2;
    const Pass small(kFiveBlocks, Path::in_place);
    return {
        {"large, SIGTERM in a middle write", large_size, large.pwrite_of(middle).raises(SIGTERM),
         ""},
        {"large, a middle read fails", large_size, large.pread_of(middle).fails(EIO), "read"},
        {"large, a middle write fails", large_size, large.pwrite_of(middle).fails(ENOSPC), "write"},
        {"small, SIGTERM in a middle write", kFiveBlocks, small.write_of(3).raises(SIGTERM), ""},
        {"small, a middle read fails", kFiveBlocks, small.read_of(2).fails(EIO), "read"},
        {"small, a middle write fails", kFiveBlocks, small.write_of(3).fails(ENOSPC), "write"},
    };
}

std::vector<std::size_t> sparse_data_at(std::size_t size)
{
    // The second offset is half the size rounded down to 4096: 64 MiB gives 33554432, and 10500
    // would give 4096.
    return {0, size / 2 / 4096 * 4096};
}

void expect_outcome(const RunResult& r, const SparseCase& c, const std::string& path)
{
    if (c.verb.empty())
        expect_killed_by(r, SIGTERM);
    else
        expect_failure(r, "Failed to " + c.verb + " file '" + path + "'\n");
}

}  // namespace keyveil_test
