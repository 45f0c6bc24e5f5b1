// Another process cuts or grows the file while it is overwritten, with
// the tool held in the very call that the change must meet.

#include "fault_points.h"
#include "fault_support.h"
#include "fault_tables.h"
#include "file_checks.h"
#include "strace_log.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace keyveil_test;

using keyveil::kBlockSize;
const std::size_t kFileSize = kFiveBlocks;
const std::string kKey = "fault key";

// Whether a thread of a process at or below `root` (the wrapper the runner
// started) is held in system call `number` with `offset` as its fourth
// argument (pread64's and pwrite64's offset). strace holds a call at its
// entry or its exit, and /proc/PID/task/TID/syscall shows it while it
// does; a call it fails shows as number -1, its arguments gone, and
// `offset` is then not looked at.
bool held_in_call(pid_t root, long number, std::uint64_t offset)
{
    namespace fs = std::filesystem;
    std::vector<std::string> pids = {std::to_string(root)};
    for (std::size_t i = 0; i < pids.size(); ++i) {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + pids[i] + "/task", ec)) {
            std::istringstream call(read_file(task.path() / "syscall").value_or(""));
            long nr = 0;
            std::string a1, a2, a3, a4;
            if (call >> nr && nr == number &&
                (nr == -1 ||
                 (call >> a1 >> a2 >> a3 >> a4 && std::stoull(a4, nullptr, 16) == offset)))
                return true;
            std::istringstream children(read_file(task.path() / "children").value_or(""));
            for (std::string child; children >> child;)
                pids.push_back(child);
        }
    }
    return false;
}

// What the fixture did while a call was held.
struct Meddled {
    bool held = false;     // the call was found held
    bool in_time = false;  // and still was once the fixture had acted
};

// Options that run the tool under strace with `injects` ("call:what"
// each), and, once a thread is held in system call `number` at `offset`,
// keep it held, by stopping strace, while `act` runs.
RunOptions meddling(const Scratch& dir, const std::vector<std::string>& injects, long number,
                    std::uint64_t offset, std::function<void()> act, Meddled& seen)
{
    RunOptions options;
    options.cwd = dir.path();
    options.env = {kNoLeakCheck};
    std::string traced = "trace=";
    for (const auto& inject : injects) {
        if (&inject != &injects.front())
            traced += ',';
        traced.append(inject, 0, inject.find(':'));
    }
    options.prefix = {"strace", "-f", "-o", "/dev/null", "-e", traced};
    for (const auto& inject : injects)
        options.prefix.insert(options.prefix.end(), {"-e", "inject=" + inject});
    options.while_running = [number, offset, act, &seen](pid_t strace) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto held = [&] { return held_in_call(strace, number, offset); };
        for (;;) {
            const char state = state_of(strace);
            if (state == 0 || state == 'Z' || std::chrono::steady_clock::now() > deadline)
                return;
            // Seen twice, 5 ms apart: strace stops every traced call briefly
            // at its entry and its exit, and only a held one lasts. While
            // strace itself is stopped, the call cannot go on.
            if (held()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (held() && ::kill(strace, SIGSTOP) == 0) {
                    for (int i = 0; i < 10000 && state_of(strace) != 'T'; ++i)
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    if (held())
                        break;
                    ::kill(strace, SIGCONT);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        seen.held = true;
        act();
        seen.in_time = held();
        ::kill(strace, SIGCONT);
    };
    return options;
}

// /proc shows a call by its number.
constexpr long kPread64 = SYS_pread64;
constexpr long kPwrite64 = SYS_pwrite64;

// Every call strace holds waits this long: time for the fixture to find it.
const std::string kHold = "50000";

class Meddling : public NeedsStrace {};

// What another process does to cut the file at `path` to `size` bytes.
std::function<void()> cutting(const std::string& path, std::size_t size)
{
    return
        [path, size] { EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path; };
}

TEST_F(Meddling, FileCutDuringABlockEndsAtTheCutOrAtThatBlocksEnd)
{
    // The block at 2 MiB is read, checked against the size, then written.
    // A cut after its read is seen by the check: the file ends at the cut.
    // A cut after the check is not: the write grows the file back to that
    // block's end, zeros between the cut and it, and the run ends there.
    struct Case {
        const char* name;
        std::size_t size;
        long number;
        std::string inject;
        bool after_check;
    };
    std::vector<Case> cases = {
        {"one stream, cut after the read", 8u << 20, kPread64, "pread64:delay_exit=" + kHold,
         false},
        {"one stream, cut after the check", 8u << 20, kPwrite64, "pwrite64:delay_enter=" + kHold,
         true},
    };
    if (several_cores()) {
        cases.push_back({"relay, cut after the read", kLargeSize, kPread64,
                         "pread64:delay_exit=" + kHold, false});
        cases.push_back({"relay, cut after the check", kLargeSize, kPwrite64,
                         "pwrite64:delay_enter=" + kHold, true});
    } else {
        std::cout << "one core: the relay of a large file is not tested\n";
    }
    const std::size_t block = 2 * kBlockSize;
    const std::size_t cut = 2000001;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        const std::string data = noise(c.size, 61);
        write_file(dir / "f", data);
        Meddled seen;
        const std::string path = dir / "f";
        const RunResult r = run_tool(
            {"f", "f", kKey}, meddling(dir, {c.inject}, c.number, block, cutting(path, cut), seen));
        ASSERT_TRUE(seen.held && seen.in_time) << "the cut did not land while the call was held";
        expect_success(r);
        const std::string rewritten = xor_reference(data, kKey);
        std::string expected = rewritten.substr(0, cut);
        if (c.after_check)
            expected += std::string(block - cut, '\0') + rewritten.substr(block, kBlockSize);
        EXPECT_TRUE(same_bytes(read_file(path), expected));
    }
}

TEST_F(Meddling, InGrownJustAfterItsEndWasReadSkipsNothing)
{
    // IN ends inside its last block; just after the read that found its
    // end there (the last block's second read, at the end), another process
    // appends more than a block. The short block was IN's end: OUT ends
    // there or goes on with the bytes that follow it, and never with bytes
    // from past them.
    struct Case {
        const char* name;
        std::size_t size;
    };
    std::vector<Case> cases = {{"one stream", (8u << 20) + 1000}};
    if (several_cores())
        cases.push_back({"relay", kLargeSize + 1000});
    else
        std::cout << "one core: the relay of a large file is not tested\n";
    const std::string appended = noise(2 * kBlockSize, 65);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        const std::string data = noise(c.size, 64);
        const std::string in = dir / "in";
        write_file(in, data);
        Meddled seen;
        RunOptions options = meddling(
            dir, {"pread64:delay_exit=" + kHold}, kPread64, c.size,
            [&] {
                const int fd = ::open(in.c_str(), O_WRONLY | O_APPEND);
                EXPECT_EQ(::write(fd, appended.data(), appended.size()),
                          static_cast<ssize_t>(appended.size()));
                ::close(fd);
            },
            seen);
        // Some 30 reads, each held 50 ms: a run that hangs is killed.
        options.time_limit = std::chrono::seconds(30);
        const RunResult r = run_tool({"in", "out", kKey}, options);
        ASSERT_TRUE(seen.held && seen.in_time) << "IN was not grown while its last read was held";
        expect_success(r);
        const auto out = read_file(dir / "out");
        ASSERT_TRUE(out);
        EXPECT_GE(out->size(), data.size());
        EXPECT_TRUE(is_prefix(*out, xor_reference(data + appended, kKey)))
            << "OUT's " << out->size()
            << " bytes are not the start of the result: bytes were skipped";
    }
}

TEST_F(Meddling, UndoDoesNotRegrowAFileCutBetweenItsReadAndItsWrite)
{
    // The third write fails; the undo reads the first block back, and the
    // file is cut inside it before that block is written back. The run's
    // own first pread is at 0 as well (the first block read again once the
    // run has its turn on the file): only the preads after the pass's read
    // of the third block, counted in a run without faults, are held.
    Scratch dir;
    const std::string data = noise(kFileSize, 62);
    write_file(dir / "f", data);
    const Pass pass(kFileSize, Path::in_place);
    const auto calls = probe(dir, {"f", "f", kKey}, "pread64");
    const std::string at_third = ", " + std::to_string(2 * kBlockSize);
    const auto third = find_call(calls, 0, [&](const TracedCall& t) {
        return t.name == "pread64" && t.args.size() > at_third.size() &&
               t.args.compare(t.args.size() - at_third.size(), at_third.size(), at_third) == 0;
    });
    ASSERT_TRUE(third) << "the probe run read no third block";
    write_file(dir / "f", data);
    const std::size_t cut = 500000;
    const std::string path = dir / "f";
    Meddled seen;
    const std::string undo_read = std::to_string(strace_ordinal(calls, *third) + 1);
    const RunResult r =
        run_tool({"f", "f", kKey},
                 meddling(dir,
                          {"pread64:delay_exit=" + kHold + ":when=" + undo_read + "+",
                           "pwrite64:error=EIO:when=" + std::to_string(pass.pwrite_of(3).number())},
                          kPread64, 0, cutting(path, cut), seen));
    ASSERT_TRUE(seen.held && seen.in_time) << "the cut did not land while the undo's read was held";
    expect_failure(r, "Failed to write file 'f'\n");
    EXPECT_TRUE(same_bytes(read_file(path), data.substr(0, cut)))
        << "not the file as it was, to the cut";
}

TEST_F(Meddling, GiveBackAfterAFailureKeepsALineAppendedMeanwhile)
{
    // 3 MiB of data and a 10000-byte hole at the end, reserved; the write
    // into the hole (the fourth) fails, held until another process has
    // appended a line.
    Scratch dir;
    const std::string path = dir / "f";
    const std::string data = noise(3 * kBlockSize, 63) + std::string(10000, '\0');
    write_file(path, data.substr(0, 3 * kBlockSize));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(data.size())), 0);
    const long long before = blocks_of(path);
    const Pass pass(data.size(), Path::in_place);
    const std::string hole_write = std::to_string(pass.pwrite_of(pass.blocks()).number());
    const std::string line = "appended by another program, 33.\n";
    Meddled seen;
    const RunResult r = run_tool(
        {"f", "f", kKey},
        meddling(
            dir, {"pwrite64:error=EIO:delay_enter=" + kHold + ":when=" + hole_write}, -1, 0,
            [&] {
                const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
                EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
                ::close(fd);
            },
            seen));
    ASSERT_TRUE(seen.held && seen.in_time) << "the line was not appended while the write was held";
    expect_failure(r, "Failed to write file 'f'\n");
    EXPECT_TRUE(same_bytes(read_file(path), data + line));
    // The hole's blocks are given back but the one the line ends in.
    EXPECT_LE(blocks_of(path), before + one_block_of(path));
}

// Another program writes into a hole while the run is held.

// A run in place on a fresh filesystem of `fs` ("tmpfs" or "ext4", mounted
// in a private namespace), held at its first write, where another program
// writes "IMPORTANT" at 5 MiB of a 10 MiB file that has 2 MiB of data at
// its start and a hole after; then SIGTERM, and the run lets go.
struct HeldWrite {
    RunResult result;
    std::optional<std::string> after;  // the file once the run ended
    long long blocks_before = -1;
    long long blocks_after = -1;
};

HeldWrite write_into_a_hole_of_a_held_run(const Scratch& dir, const std::string& fs,
                                          const std::string& data)
{
    write_file(dir / "data", data);
    ::mkdir((dir / "mnt").c_str(), 0755);
    const std::string runtime = SANITIZER_RUNTIME;
    const std::string mount = fs == "tmpfs"
                                  ? "mount -t tmpfs -o size=64m keyveil-test mnt || exit 99\n"
                                  : "truncate -s 64M img && mkfs.ext4 -q -F img >/dev/null 2>&1 &&"
                                    " mount -o loop img mnt || exit 99\n";
    // Every wait is bounded: the tool's hold (two minutes at most, in the
    // preload) and this script's wait for it, 10 s.
    const std::string script =
        mount + "truncate -s 10M mnt/h && dd if=data of=mnt/h conv=notrunc status=none || exit 98\n"
                "stat -c %b mnt/h > blocks-before\n"
                "exec 3>&2\n"
                "LD_PRELOAD=\"$HOLD\" KEYVEIL_HOLD=1:$PWD \"$@\" 2>&3 &\n"
                "tool=$!\n"
                "i=0; while [ ! -e held ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done\n"
                "[ -e held ] || { kill -KILL $tool; exit 97; }\n"
                "printf IMPORTANT | dd of=mnt/h bs=1M seek=5 conv=notrunc status=none || exit 96\n"
                "kill -TERM $tool; : > go\n"
                "{ wait $tool; } 2>/dev/null; rc=$?\n"
                "cp mnt/h after; stat -c %b mnt/h > blocks-after\n"
                "exit $rc";
    RunOptions options;
    options.cwd = dir.path();
    options.prefix = {"unshare", "--mount", "sh", "-c", script, "sh"};
    options.env = {kNoLeakCheck, "HOLD=" + (runtime.empty() ? "" : runtime + " ") + HOLD_WRITE_SO};
    HeldWrite run;
    run.result = run_tool({"mnt/h", "mnt/h", kKey}, options);
    run.after = read_file(dir / "after");
    run.blocks_before = std::stoll(read_file(dir / "blocks-before").value_or("-1"));
    run.blocks_after = std::stoll(read_file(dir / "blocks-after").value_or("-1"));
    return run;
}

TEST(GiveBack, KeepsWhatAnotherProgramWroteIntoAHoleAheadOfTheRun)
{
    if (const auto why = no_private_tmpfs())
        GTEST_SKIP() << *why;
    const std::string data = noise(2 * kBlockSize, 64);
    std::string expected = data + std::string(8 * kBlockSize, '\0');
    expected.replace(5 * kBlockSize, 9, "IMPORTANT");
    std::vector<std::string> skipped;
    for (const std::string fs : {"tmpfs", "ext4"}) {
        SCOPED_TRACE(fs);
        Scratch dir;
        const HeldWrite run = write_into_a_hole_of_a_held_run(dir, fs, data);
        if (run.result.status == 99) {
            skipped.push_back(fs + ": " + run.result.err);
            continue;
        }
        ASSERT_NE(run.result.status, 98) << run.result.err;
        ASSERT_NE(run.result.status, 97) << "the run was never held at its first write";
        ASSERT_NE(run.result.status, 96) << "the other program's write failed";
        EXPECT_EQ(run.result.status, 128 + SIGTERM) << run.result.err;
        EXPECT_EQ(run.result.err, "");
        EXPECT_TRUE(same_bytes(run.after, expected));
        // The reserved blocks are given back, but the one written into.
        EXPECT_GT(run.blocks_before, 0);
        EXPECT_LE(run.blocks_after, run.blocks_before + 4096 / 512);
    }
    if (skipped.size() == 2)
        GTEST_SKIP() << skipped[0] << "; " << skipped[1];
    for (const auto& why : skipped)
        std::cout << "not tested: " << why << "\n";
}

}  // namespace
