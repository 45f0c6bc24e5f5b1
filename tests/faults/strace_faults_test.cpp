// Faults strace injects: interrupted calls, failing fallocate, ftruncate,
// fstat and lseek, another process cutting the file.

#include "fault_points.h"
#include "fault_support.h"
#include "file_checks.h"
#include "strace_log.h"
#include "tmpfs_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace keyveil_test;

using keyveil::kBlockSize;
const std::size_t kFileSize = kFiveBlocks;
const std::string kKey = "fault key";

class Strace : public NeedsStrace {};

RunOptions under_strace(const std::string& call, const std::string& inject, const std::string& cwd)
{
    RunOptions options;
    options.cwd = cwd;
    options.prefix = strace_words(call, inject);
    options.env = {kNoLeakCheck};
    return options;
}

// Which read strace must interrupt to reach the tool's first block read.
std::optional<int> first_block_read(const Scratch& dir, const std::string& call = "read")
{
    const auto calls = probe(dir, {"in", "probe-out", kKey}, "openat," + call);
    const auto in = opened(calls, "in");
    if (!in)
        return std::nullopt;
    const auto read = find_call(calls, in->first, [&](const TracedCall& c) {
        return c.name == call && on_descriptor(c, in->second);
    });
    if (!read)
        return std::nullopt;
    return strace_ordinal(calls, *read);
}

TEST_F(Strace, InterruptedReadsAndWritesChangeNothing)
{
    const std::string data = noise(kFileSize, 25);
    Scratch probe;
    write_file(probe / "in", data);
    // The first block is read with read(2), the later ones with pread(2).
    const std::optional<int> first = first_block_read(probe);
    const std::optional<int> later = first_block_read(probe, "pread64");
    ASSERT_TRUE(first && later) << "no read of a whole block under strace";
    // One thread writes each block with one pwrite: strace's count of
    // pwrite64 is the preload's.
    const Pass pass(kFileSize, Path::new_out);
    const auto nth_write = [&](std::size_t block) {
        return std::to_string(pass.pwrite_of(block).number());
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"read", "error=EINTR:when=" + std::to_string(*first)},                // the first block
        {"pread64", "error=EINTR:when=" + std::to_string(*later + 1) + "+2"},  // later blocks
        {"pwrite64", "error=EINTR:when=" + nth_write(1)},
        {"pwrite64", "error=EINTR:when=" + nth_write(3) + "+2"},  // every second from block 3
    };
    for (const auto& [call, inject] : cases) {
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(call + " " + inject + (in_place ? ", in place" : ", distinct OUT"));
            Scratch dir;
            write_file(dir / "in", data);
            const std::string out = in_place ? "in" : "out";
            const RunResult r = run_tool({"in", out, kKey}, under_strace(call, inject, dir.path()));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(same_bytes(read_file(dir / out), xor_reference(data, kKey)));
        }
    }
}

TEST_F(Strace, FallocateAndFtruncateFailures)
{
    // A block-long hole at the end: rewriting it in place needs new blocks,
    // which are reserved first.
    const std::string data = noise(kFileSize, 26) + std::string(kBlockSize, '\0');
    struct Case {
        const char* name;
        std::string call;
        std::string inject;
        bool in_place;
        int status;
    };
    const std::vector<Case> cases = {
        {"no space to reserve: nothing rewritten", "fallocate", "error=ENOSPC", true, 1},
        {"reserving unsupported: goes on", "fallocate", "error=EOPNOTSUPP", true, 0},
        {"truncation fails", "ftruncate", "error=EIO", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        write_file(dir / "in", data.substr(0, kFileSize));
        ASSERT_EQ(::truncate((dir / "in").c_str(), static_cast<off_t>(data.size())), 0);
        write_file(dir / "out", "old");
        const std::string out = c.in_place ? "in" : "out";
        const RunResult r = run_tool({"in", out, kKey}, under_strace(c.call, c.inject, dir.path()));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.status == 0 ? "" : "Failed to write file '" + out + "'\n");
        EXPECT_EQ(r.out, "");
        if (c.status == 0)
            EXPECT_TRUE(same_bytes(read_file(dir / out), xor_reference(data, kKey)));
        else if (c.in_place)
            EXPECT_TRUE(same_bytes(read_file(dir / "in"), data));
        else
            EXPECT_TRUE(same_bytes(read_file(dir / "out"), "old"));
    }
}

TEST_F(Strace, FailedReservationGivesEveryRangeBack)
{
    struct Case {
        const char* name;
        std::size_t holes;  // each after 4 KiB of data: 64 KiB on ext4, 4 KiB on tmpfs
        int failing;        // the fallocate that fails
        bool on_tmpfs;      // thousands of ranges given back take ext4 seconds
    };
    const std::vector<Case> cases = {
        {"the second of five holes", 5, 2, false},
        {"the last of five holes", 5, 5, false},
        {"hole 5000 of 6000", 6000, 5000, true},
    };
    const auto no_tmpfs = no_private_tmpfs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.on_tmpfs && no_tmpfs) {
            std::cout << c.name << " is not tested: " << *no_tmpfs << "\n";
            continue;
        }
        Scratch dir;
        // A hole kept must show past the one extent-tree block ext4 may add.
        const std::size_t stride = c.on_tmpfs ? 8192 : 4096 + 65536;
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < c.holes; ++i)
            at.push_back(i * stride);
        const std::string inject = "error=ENOSPC:when=" + std::to_string(c.failing);
        if (c.on_tmpfs) {
            // Written whole: ext4 walks thousands of holes slowly. The copy
            // on the tmpfs gets them back.
            std::string data(c.holes * 8192, '\0');
            for (std::size_t offset : at)
                data.replace(offset, 4096, noise(4096, static_cast<unsigned>(offset >> 12)));
            write_file(dir / "f", data);
            // Only the traced calls stop the tool (not its thousands of
            // lseeks), which keeps it quick on a busy machine.
            std::string wrapper = "strace --seccomp-bpf";
            for (const auto& word : strace_words("fallocate", inject))
                wrapper += word == "strace" ? "" : " " + word;
            const TmpfsRun run = in_place_on_tmpfs(dir, "128m", wrapper, kKey);
            expect_failure(run.result, "Failed to write file 'mnt/f'\n");
            EXPECT_TRUE(run.unchanged) << "the file was not restored";
            EXPECT_GT(run.blocks_before, 0);
            EXPECT_LE(run.blocks_after, run.blocks_before) << "reserved ranges were not given back";
        } else {
            const std::string data = make_sparse(dir / "f", c.holes * stride, at);
            const long long before = blocks_of(dir / "f");
            const RunResult r =
                run_tool({"f", "f", kKey}, under_strace("fallocate", inject, dir.path()));
            expect_failure(r, "Failed to write file 'f'\n");
            EXPECT_TRUE(same_bytes(read_file(dir / "f"), data));
            // Ten extents no longer fit in an ext4 inode: the reservation may
            // grow the extent tree by one block, which the punches leave.
            EXPECT_LE(blocks_of(dir / "f"), before + one_block_of(dir / "f"))
                << "reserved ranges were not given back";
        }
    }
}

TEST_F(Strace, FileCutByAnotherProcessMidRewriteEndsAtTheCut)
{
    if (!several_cores())
        GTEST_SKIP() << "one core: large files take the single stream";
    const std::size_t size = 64u << 20;
    const std::size_t cut = 2000001;
    const std::string data = noise(size, 58);
    Scratch dir;
    const std::string path = dir / "f";
    write_file(path, data);
    // Every pread waits 20 ms, so the run is still under way when the cut
    // comes, once the first block has been rewritten.
    RunOptions options = under_strace("pread64", "delay_enter=20000", dir.path());
    options.while_running = [&](pid_t) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        std::string head(4096, '\0');
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline &&
               ::pread(fd, head.data(), head.size(), 0) == 4096 && head == data.substr(0, 4096))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::close(fd);
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
    };
    const RunResult r = run_tool({"f", "f", kKey}, options);
    const auto after = read_file(path);
    ASSERT_TRUE(after);
    const std::string kept = data.substr(0, cut);
    if (r.status == 0 && after->size() != cut) {
        // The one other ending the tool promises: the cut (which can take
        // a busy disk hundreds of milliseconds) spanned a block's size
        // check and its write, so the file ends with that block, zeros
        // between the cut and its start.
        ASSERT_GT(after->size(), cut)
            << "the file must end at the cut, or at a block's end past it";
        ASSERT_EQ(after->size() % kBlockSize, 0u)
            << "the file must end at the cut, or at a block's end";
        const std::size_t block = after->size() - kBlockSize;
        ASSERT_GE(block, cut) << "the file must end at the cut, or with a whole block past it";
        const std::string whole = xor_reference(data.substr(0, after->size()), kKey);
        EXPECT_TRUE(same_bytes(after, xor_reference(kept, kKey) + std::string(block - cut, '\0') +
                                          whole.substr(block)))
            << "status 0 and past the cut, yet not zeros then that block, transformed";
    } else if (r.status == 0) {
        EXPECT_TRUE(same_bytes(after, xor_reference(kept, kKey)))
            << "status 0, yet the file is not what was left of it, transformed";
    } else {
        EXPECT_EQ(after->size(), cut) << "the file must end at the cut";
        EXPECT_EQ(r.status, 1) << "signal " << r.signal;
        EXPECT_EQ(r.err.rfind("Failed to ", 0), 0u) << r.err;
        EXPECT_TRUE(same_bytes(after, kept)) << "status 1, yet the file is not as it was";
    }
}

TEST_F(Strace, EachFailureNamesTheFileWhoseCallFailed)
{
    struct Case {
        const char* name;
        bool in_place;      // IN "in", OUT "link": another name for it; else OUT "out"
        std::string calls;  // what to look for
        bool of_out;        // the call is on OUT's descriptor (else IN's)
        std::string message;
        bool after_a_write = false;  // the first such call once a block is written, not once open
    };
    const std::string stats = "fstat,newfstatat,fstat64,statx";
    const std::vector<Case> cases = {
        {"status of IN, distinct OUT", false, stats, false, "Failed to read file 'in'\n"},
        {"status of OUT, distinct OUT", false, stats, true, "Failed to write file 'out'\n"},
        {"status of IN, in place", true, stats, false, "Failed to read file 'in'\n"},
        {"status of OUT, in place", true, stats, true, "Failed to write file 'link'\n"},
        // Before each block, in place, OUT's size is looked at again.
        {"status of OUT, in place, once a block is written", true, stats, true,
         "Failed to write file 'link'\n", true},
        {"offset of IN, in place", true, "lseek", false, "Failed to read file 'in'\n"},
        {"offset of OUT, in place", true, "lseek", true, "Failed to write file 'link'\n"},
    };
    const std::string data = noise(kFileSize, 59);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = c.in_place ? "link" : "out";
        auto setup = [&](const Scratch& d) {
            write_file(d / "in", data);
            if (c.in_place) {
                ASSERT_EQ(::link((d / "in").c_str(), (d / "link").c_str()), 0);
            }
        };
        Scratch probe_dir;
        setup(probe_dir);
        const auto calls = probe(probe_dir, {"in", out, kKey}, "openat,pwrite64," + c.calls);
        const auto in = opened(calls, "in");
        const auto opened_out = opened(calls, out);
        ASSERT_TRUE(in && opened_out) << "the probe run failed or opened neither file";
        // Not a structured binding: clang before 16 cannot capture one in
        // the lambda below.
        const auto& chosen = c.of_out ? *opened_out : *in;
        const std::string& fd = chosen.second;
        std::size_t from = chosen.first;
        if (c.after_a_write) {
            const auto write =
                find_call(calls, from, [](const TracedCall& t) { return t.name == "pwrite64"; });
            ASSERT_TRUE(write) << "no write in the probe run";
            from = *write;
        }
        // The first such call on that descriptor from there on: an fstat,
        // or the lseek that asks where it stands.
        const auto target = find_call(calls, from + 1, [&](const TracedCall& t) {
            return c.calls.find(t.name) != std::string::npos && on_descriptor(t, fd) &&
                   (t.name != "lseek" || t.args.find("SEEK_CUR") != std::string::npos);
        });
        ASSERT_TRUE(target) << "no such call on descriptor " << fd;
        const std::string name = calls[*target].name;
        Scratch dir;
        setup(dir);
        const RunResult r = run_tool(
            {"in", out, kKey},
            under_strace(name, "error=EIO:when=" + std::to_string(strace_ordinal(calls, *target)),
                         dir.path()));
        expect_failure(r, c.message);
        EXPECT_TRUE(same_bytes(read_file(dir / "in"), data)) << "IN changed";
        if (!c.in_place) {
            EXPECT_EQ(read_file(dir / "out").value_or(""), "");
        }
    }
}

}  // namespace
