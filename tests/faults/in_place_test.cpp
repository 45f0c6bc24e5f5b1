// Rewriting in place puts the file back as it was: stop signals at exact
// points of the run, the undo continuing its own short transfers, and
// files on different filesystems that share an inode number.

#include "block.h"
#include "fault_points.h"
#include "fault_support.h"
#include "file_checks.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace keyveil_test;

using keyveil::kBlockSize;
const std::size_t kFileSize = kFiveBlocks;
const std::string kKey = "stop key";
// Turns block numbers into the calls an in-place run over kFileSize bytes makes, so that the cases
// below can name a block instead of counting calls.
const Pass kInPlace(kFileSize, Path::in_place);

class StopSignals : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the TEST_F bodies can count on the
    // preload. The plain TESTs further down have no fixture and make the check themselves where
    // they need it.
    void SetUp() override
    {
        if (!fault_preload())
            GTEST_SKIP() << "libfiu's POSIX preload or the fault preload is missing";
    }
};

struct SignalCase {
    const char* when;
    Call call;      // where the preload raises it
    bool finished;  // the last block was already written: status 0, file complete
};

// Passes the same name as IN and OUT, which makes the run in place. The words of `prefix` go ahead
// of the tool's command, for a shell that sets up signal actions first.
RunResult rewrite_with(const Scratch& dir, const std::string& faults,
                       std::vector<std::string> prefix = {})
{
    RunOptions options = with_faults(faults, dir);
    options.prefix = std::move(prefix);
    return run_tool({"file", "file", kKey}, options);
}

TEST_F(StopSignals, EachEndsTheRunByItselfWithTheFileAsItWas)
{
    // The line between undoing and finishing is the last write: a stop on reading the last block
    // still puts the old bytes back, while one raised in the last write, or after it, finds
    // nothing left to do and the run completes.
    const std::vector<SignalCase> cases = {
        {"during the first block", kInPlace.write_of(1), false},
        {"during a middle block", kInPlace.write_of(3), false},
        {"on reading the last block", kInPlace.read_of(kInPlace.blocks()), false},
        {"during the last write", kInPlace.write_of(kInPlace.blocks()), true},
        {"on reading the end", kInPlace.read_past_last_block(), true},
    };
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(strsignal(sig)) + " " + c.when);
            Scratch dir;
            const std::string data = noise(kFileSize, 31);
            write_file(dir / "file", data);
            const RunResult r = rewrite_with(dir, c.call.raises(sig));
            // A finished run must look like one that got no signal at all: status 0, no death by
            // signal and no output.
            if (c.finished) {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.signal, 0);
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.out, "");
            } else {
                expect_killed_by(r, sig);
            }
            EXPECT_TRUE(
                same_bytes(read_file(dir / "file"), c.finished ? xor_reference(data, kKey) : data));
        }
    }
}

TEST_F(StopSignals, IgnoredAtStartStaysIgnored)
{
    Scratch dir;
    const std::string data = noise(kFileSize, 32);
    write_file(dir / "file", data);
    // `trap ''` sets the signal to ignored, and an ignored signal stays so across exec, so the
    // tool starts with it. The last "sh" only fills $0; without it "$@" would lose the first word
    // of the tool's command.
    const RunResult r = rewrite_with(dir, kInPlace.write_of(3).raises(SIGTERM),
                                     {"sh", "-c", "trap '' TERM; exec \"$@\"", "sh"});
    // SIGTERM is still raised in the third block's write, but the run must go on to the end and
    // leave the complete result.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(read_file(dir / "file"), xor_reference(data, kKey)));
}

// Signal `sig` raised in the write of `block` of a file of `size` bytes.
std::string raise_in_write(std::size_t size, std::size_t block, int sig)
{
    // The pass is built anew from `size`, as the call that writes a given block is counted for a
    // file of that size.
    return Pass(size, Path::in_place).write_of(block).raises(sig);
}

TEST_F(StopSignals, IgnoredOneLeavesTheOthersCaught)
{
    // The two arrays are parallel: names[i] is the shell's name for stops[i], and the loop bound
    // of 4 is their length. Change all three together.
    const int stops[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
    const char* const names[] = {"HUP", "INT", "QUIT", "TERM"};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::vector<std::string> ignoring = {
            "sh", "-c", std::string("trap '' ") + names[i] + "; exec \"$@\"", "sh"};
        for (int sig : stops) {
            SCOPED_TRACE(std::string("SIG") + names[i] + " ignored, " + strsignal(sig) +
                         " in a middle write");
            Scratch dir;
            const std::string data = noise(kFileSize, 37);
            write_file(dir / "file", data);
            const RunResult r = rewrite_with(dir, raise_in_write(kFileSize, 3, sig), ignoring);
            // Of the 16 pairs only the four where the raised signal is the ignored one complete;
            // the other 12 must still be caught and undone, which shows that one ignored signal
            // does not switch off the handling of the rest.
            const bool ignored = sig == stops[i];
            if (ignored)
                expect_success(r);
            else
                expect_killed_by(r, sig);
            EXPECT_TRUE(
                same_bytes(read_file(dir / "file"), ignored ? xor_reference(data, kKey) : data));
        }
    }
}

// Every other signal whose default action ends the process, and which comes
// from outside (not a fault of the tool's own).
TEST_F(StopSignals, OtherTerminatingSignalsEndTheRunByThemselvesWithTheFileAsItWas)
{
    // SIGRTMIN is the first real-time signal libc leaves to programs, so 32 and 33, which it
    // keeps, are not in this list; they have a test of their own in kernel_signals_test.cpp.
    const int signals[] = {SIGUSR1,   SIGUSR2,  SIGALRM,      SIGXCPU,  SIGVTALRM, SIGPROF,
                           SIGPWR,    SIGRTMIN, SIGRTMIN + 5, SIGRTMAX, SIGPIPE,   SIGIO,
#ifdef SIGSTKFLT  // not on MIPS
                           SIGSTKFLT,
#endif
                           SIGABRT};
    const std::size_t large = 24u << 20;  // the parallel pass
    // 24 MiB is 24 blocks of 1 MiB, so the middle write below is that of block 12.
    const std::size_t large_blocks = Pass(large, Path::in_place).blocks();
    struct Case {
        std::string name;
        std::size_t size;
        std::size_t block;  // the block whose write it is raised in
        int sig;
        bool finished;  // the last write: status 0, file complete
    };
    std::vector<Case> cases;
    for (int sig : signals) {
        cases.push_back({"small file, middle write", kFileSize, 3, sig, false});
        cases.push_back({"24 MiB, middle write", large, large_blocks / 2, sig, false});
    }
    // The last write is tried with one signal per size, as the complete result does not depend on
    // which signal came.
    cases.push_back({"small file, last write", kFileSize, kInPlace.blocks(), SIGUSR1, true});
    cases.push_back({"24 MiB, last write", large, large_blocks, SIGUSR1, true});
    // Keyed by size, so the noise for the many cases is made only twice.
    std::map<std::size_t, std::string> data;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ", signal " + std::to_string(c.sig) + " (" + strsignal(c.sig) + ")");
        if (data.count(c.size) == 0)
            data[c.size] = noise(c.size, 38);
        const std::string& bytes = data[c.size];
        Scratch dir;
        write_file(dir / "file", bytes);
        const RunResult r = rewrite_with(dir, raise_in_write(c.size, c.block, c.sig));
        // `finished` chooses the end to expect: the complete result with status 0, or death by the
        // signal with the old bytes back.
        expect_in_place_end(r, dir, bytes, kKey, c.finished, c.sig);
    }
}

TEST_F(StopSignals, SecondSignalDoesNotCutTheRestoreShort)
{
    Scratch dir;
    const std::string data = noise(kFileSize, 33);
    write_file(dir / "file", data);
    // SIGTERM in the fourth block's write; SIGINT from the undo's first
    // read, the one after the fifth block's (which came before the stop
    // was seen).
    const RunResult r = rewrite_with(dir, all_of({kInPlace.pwrite_of(4).raises(SIGTERM),
                                                  kInPlace.pread_of(5).next().raises(SIGINT)}));
    // The run must die by the first signal, SIGTERM; SIGINT, arriving while the undo reads,
    // neither replaces it nor stops the blocks still to be put back.
    expect_killed_by(r, SIGTERM);
    EXPECT_TRUE(same_bytes(read_file(dir / "file"), data));
}

TEST(StopSignalsFromOutside, SentByAnotherProcess)
{
    if (!have_program("strace"))
        GTEST_SKIP() << "strace is missing (it sends the signal at the third write)";
    Scratch dir;
    const std::string data = noise(kFileSize, 34);
    write_file(dir / "file", data);
    RunOptions options;
    options.cwd = dir.path();
    // strace counts calls of pwrite64 alone for `when=`, so the number has to be the write's place
    // among the pwrites. No preload is involved, hence no check for it here.
    options.prefix = strace_words("pwrite64", "signal=SIGTERM:when=" +
                                                  std::to_string(kInPlace.pwrite_of(3).number()));
    options.env = {kNoLeakCheck};
    const RunResult r = run_tool({"file", "file", kKey}, options);
    expect_killed_by(r, SIGTERM);
    EXPECT_TRUE(same_bytes(read_file(dir / "file"), data));
}

TEST(StopSignalsDistinctOut, KeepTheirDefaultAction)
{
    if (!fault_preload())
        GTEST_SKIP() << "libfiu's POSIX preload or the fault preload is missing";
    Scratch dir;
    const std::string data = noise(kFileSize, 35);
    write_file(dir / "in", data);
    const RunResult r =
        run_tool({"in", "out", kKey},
                 with_faults(Pass(kFileSize, Path::new_out).write_of(3).raises(SIGTERM), dir));
    // With a separate OUT there is nothing to restore: the signal simply ends the run, IN is
    // untouched and OUT keeps what was written so far.
    expect_killed_by(r, SIGTERM);
    EXPECT_TRUE(same_bytes(read_file(dir / "in"), data));
    const auto out = read_file(dir / "out");
    ASSERT_TRUE(out);
    // The expected bytes are cut to OUT's own length, so any prefix passes, even an empty one. If
    // OUT were longer than the full result, substr would stop at the result's end and the
    // comparison would fail.
    EXPECT_EQ(*out, xor_reference(data, kKey).substr(0, out->size()));
}

TEST(Undo, ContinuesItsOwnShortTransfers)
{
    if (!fault_preload())
        GTEST_SKIP() << "libfiu's POSIX preload or the fault preload is missing";
    Scratch dir;
    const std::string data = noise(kFileSize, 36);
    write_file(dir / "file", data);
    // Every pread and pwrite of the undo moves fewer bytes than asked; the
    // twelfth pwrite call, with every one cut short, fails.
    const RunResult r = rewrite_with(
        dir, all_of({first(Calls::pread).cut_short_from(), first(Calls::pwrite).cut_short_from(),
                     Call(Calls::pwrite, 12).fails(EIO)}));
    expect_failure(r, "Failed to write file 'file'\n");
    EXPECT_TRUE(same_bytes(read_file(dir / "file"), data));
}

TEST(SameFile, SameInodeOnAnotherFilesystemIsAnotherFile)
{
    if (const auto why = no_private_tmpfs())
        GTEST_SKIP() << *why;
    Scratch dir;
    // IN is 5 bytes and OUT starts with 16, so a correct run must also shorten OUT.
    write_file(dir / "in", "short");
    // Two fresh tmpfs mounts number their first files alike; the script
    // checks that before running the tool, and copies OUT out.
    RunOptions options;
    options.cwd = dir.path();
    // The mounts exist only in the private namespace, out of this process's sight, so the result
    // is copied to the scratch directory before the shell ends. `rc` keeps the tool's status from
    // being replaced by that of cp.
    options.prefix = {"unshare",
                      "--mount",
                      "sh",
                      "-c",
                      "mkdir a b && mount -t tmpfs x a && mount -t tmpfs y b || exit 99\n"
                      "cp in a/f && printf 'older and longer' > b/f\n"
                      "[ \"$(stat -c %i a/f)\" = \"$(stat -c %i b/f)\" ] || exit 98\n"
                      "\"$@\"; rc=$?; cp b/f out; exit $rc",
                      "sh"};
    options.env = {kNoLeakCheck};
    const RunResult r = run_tool({"a/f", "b/f", kKey}, options);
    // The script's own exits are sorted out first: 99 means the machine cannot mount, which skips,
    // while 98 means the premise of equal inode numbers does not hold, which fails the test.
    if (r.status == 99)
        GTEST_SKIP() << "cannot mount tmpfs in a private mount namespace: " << r.err;
    ASSERT_NE(r.status, 98) << "the two files do not share an inode number";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // An inode number identifies a file only within its filesystem. OUT must hold the 5
    // transformed bytes of IN and nothing of its older contents.
    EXPECT_TRUE(same_bytes(read_file(dir / "out"), xor_reference("short", kKey)));
}

}  // namespace
