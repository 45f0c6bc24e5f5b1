// A real full filesystem: a private 1 MiB tmpfs.

#include "fault_support.h"
#include "fault_tables.h"
#include "file_checks.h"
#include "tmpfs_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace keyveil_test;

const std::string kKey = "fault key";

// Skips, with the reason, where the machine lacks what these tests need.
class NoSpace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = no_private_tmpfs())
            GTEST_SKIP() << *why;
    }
};

// The script runs with `dir` holding the files and `mnt` as the 1 MiB tmpfs; `args` are what it
// sees as "$@".
RunResult on_small_tmpfs(const Scratch& dir, const std::string& script,
                         const std::vector<std::string>& args)
{
    return on_tmpfs(dir, "1m", script, args);
}

TEST_F(NoSpace, DistinctOutGetsMessageAndPrefix)
{
    Scratch dir;
    // Three times the size of the tmpfs, so the write of OUT must fail part-way: at most 1 MiB of
    // the 3 fits.
    const std::string data = noise(3 * 1024 * 1024, 27);
    write_file(dir / "in", data);
    // The tool's status is saved in rc before cp runs, since cp would overwrite $?, and is what
    // the script exits with.
    const RunResult r =
        on_small_tmpfs(dir, "\"$@\"; rc=$?; cp mnt/out out; exit $rc", {"in", "mnt/out", kKey});
    expect_failure(r, "Failed to write file 'mnt/out'\n");
    EXPECT_TRUE(same_bytes(read_file(dir / "in"), data));
    const auto out = read_file(dir / "out");
    ASSERT_TRUE(out);
    // An empty OUT would also pass as a prefix, so some bytes must have been written.
    EXPECT_GT(out->size(), 0u);
    EXPECT_LT(out->size(), data.size());
    EXPECT_TRUE(is_prefix(*out, xor_reference(data, kKey)));
}

TEST_F(NoSpace, SparseFileInPlaceComesBackUnchanged)
{
    // An 8 MiB file holding a few bytes: rewritten, it needs 8 MiB of the 1.
    const std::string make_sparse =
        "truncate -s 8M mnt/f && printf 'start' | dd of=mnt/f conv=notrunc status=none && "
        "printf 'middle' | dd of=mnt/f bs=1 seek=4194304 conv=notrunc status=none && "
        "cp mnt/f before || exit 98\n";
    std::vector<std::pair<const char*, std::string>> cases = {
        {"space reserved first", ""},
    };
    if (have_program("strace")) {
        // Without the reservation the writes run out of space part-way and
        // the bytes already rewritten must be put back.
        std::string wrapper;
        // The words go into the script unquoted and the shell splits them again at the spaces, so
        // none may hold a space or a shell character. The last space keeps them apart from "$@".
        for (const auto& word : strace_words("fallocate", "error=EOPNOTSUPP"))
            wrapper += word + " ";
        cases.push_back({"no reservation: undone after the failure", wrapper});
    } else {
        std::cout << "strace is missing: the undo on a real full disk is not tested\n";
    }
    for (const auto& [name, wrapper] : cases) {
        SCOPED_TRACE(name);
        Scratch dir;
        // IN and OUT are the same path, which makes the pass run in place. Exit status 98 from
        // make_sparse marks a failed setup, before the tool has started.
        const RunResult r =
            on_small_tmpfs(dir, make_sparse + wrapper + "\"$@\"; rc=$?; cp mnt/f after; exit $rc",
                           {"mnt/f", "mnt/f", kKey});
        expect_failure(r, "Failed to write file 'mnt/f'\n");
        const auto before = read_file(dir / "before");
        ASSERT_TRUE(before);
        // Guards the comparison below: two copies cut short in the same way would be equal too.
        EXPECT_EQ(before->size(), 8u * 1024 * 1024);
        EXPECT_TRUE(same_bytes(read_file(dir / "after"), before)) << "the file was not restored";
    }
}

TEST_F(NoSpace, SparseFileStoppedOrFailedInPlaceOnTmpfsKeepsItsBytesAndBlocks)
{
    const auto preload = fault_preload();
    if (!preload)
        GTEST_SKIP() << "libfiu's POSIX preload or the fault preload is missing";
    for (const auto& c : sparse_cases()) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        const std::string data = make_sparse(dir / "f", c.size, sparse_data_at(c.size));
        // The shell sets LD_PRELOAD from TEST_PRELOAD for the one command it stands before, so the
        // shell itself starts without the preload.
        const TmpfsRun run = in_place_on_tmpfs(
            dir, "128m", "LD_PRELOAD=\"$TEST_PRELOAD\" KEYVEIL_FAULTS=\"$TEST_FAULTS\"", kKey,
            {"TEST_PRELOAD=" + *preload, "TEST_FAULTS=" + c.faults});
        expect_outcome(run.result, c, "mnt/f");
        EXPECT_TRUE(run.unchanged) << "the file was not restored";
        EXPECT_GT(run.blocks_before, 0);
        // Comparing bytes can't show this: a hole and a block of zeros read the same, and only the
        // block count tells them apart. Fewer blocks than before are accepted.
        EXPECT_LE(run.blocks_after, run.blocks_before) << "blocks reserved for the holes were kept";
    }
}

}  // namespace
