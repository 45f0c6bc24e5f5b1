// What the tests that disturb the tool's runs share: the files they make,
// the cases they run, and how they hold or fail the tool's calls.
#pragma once

#include "cold_file.h"
#include "fault_support.h"
#include "strace_log.h"
#include "tool_runner.h"

#include "block.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace keyveil_test {

using keyveil::kBlockSize;
const std::size_t kFileSize = kFiveBlocks;
const std::string kKey = "fault key";
inline bool is_prefix(const std::string& part, const std::string& whole)
{
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// Checks a distinct OUT after a failure: absent when the failure came before
// it was opened, otherwise a prefix of the right bytes.
inline void expect_out_prefix(const Scratch& dir, const std::string& data, bool absent)
{
    const auto out = read_file(dir / "out");
    if (absent) {
        EXPECT_FALSE(out) << "OUT must not be created";
        return;
    }
    ASSERT_TRUE(out) << "OUT must exist";
    EXPECT_TRUE(is_prefix(*out, xor_reference(data, kKey)))
        << "OUT holds " << out->size() << " bytes that are not the start of the result";
}

struct FaultCase {
    const char* name;
    std::string faults;  // KEYVEIL_FAULTS
    bool out_message;    // the message names OUT (else IN)
    const char* verb;    // "open", "read" or "write"
    bool out_absent;     // the failure comes before OUT exists
};

const std::vector<FaultCase>& fault_cases()
{
    static const std::vector<FaultCase> cases = {
        {"IN open fails", "posix/io/oc/open:1:0:13", false, "open", true},
        {"OUT open fails", "posix/io/oc/open:2:0:13", true, "open", true},
        {"first read fails", "posix/io/rw/read:1:0:5", false, "read", true},
        {"middle read fails", "posix/io/rw/read|posix/io/rw/pread:3:0:5", false, "read", false},
        {"last data read fails", "posix/io/rw/read|posix/io/rw/pread:5:0:5", false, "read", false},
        {"end-of-file read fails", "posix/io/rw/read|posix/io/rw/pread:6:0:5", false, "read",
         false},
        {"first write fails", "posix/io/rw/write|posix/io/rw/pwrite:1:0:28", true, "write", false},
        {"middle write fails", "posix/io/rw/write|posix/io/rw/pwrite:3:0:5", true, "write", false},
        {"last write fails", "posix/io/rw/write|posix/io/rw/pwrite:5:0:28", true, "write", false},
        {"write fails part-way through a block",
         "posix/io/rw/write/reduce|posix/io/rw/pwrite/reduce:1:0:0;posix/io/rw/write|posix/io/rw/"
         "pwrite:4:0:28",
         true, "write", false},
    };
    return cases;
}

inline std::string message_for(const FaultCase& c, const std::string& in, const std::string& out)
{
    return std::string("Failed to ") + c.verb + " file '" + (c.out_message ? out : in) + "'\n";
}

// Each failing "point:N:0:E" (every call from the Nth on fails) made
// "point:N:1:E"; short transfers stay as they are.
inline std::string only_once(const std::string& faults)
{
    std::string all;
    std::istringstream entries(faults);
    for (std::string entry; std::getline(entries, entry, ';');) {
        const std::size_t count = entry.find(":0:");
        if (entry.find("/reduce") == std::string::npos && count != std::string::npos)
            entry.replace(count, 3, ":1:");
        all += (all.empty() ? "" : ";") + entry;
    }
    return all;
}

// Skips, with the reason, where the machine lacks what these tests need.
class InjectedFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fault_preload())
            GTEST_SKIP() << "libfiu's POSIX preload or the fault preload is missing";
    }
};

// The same faults for a rewrite in place, which reads its first block
// twice: once before OUT is known to be IN, and again with pread once the
// run has its turn on the file. Each count of preads ("...pread:N...")
// moves on by one, so that it hits the same block.
inline std::string in_place_points(const std::string& faults)
{
    std::string all;
    std::istringstream entries(faults);
    for (std::string entry; std::getline(entries, entry, ';');) {
        const std::size_t colon = entry.find(':');
        if (entry.substr(0, colon).find("rw/pread") != std::string::npos) {
            const std::size_t end = entry.find(':', colon + 1);
            const std::size_t n = std::stoul(entry.substr(colon + 1, end - colon - 1));
            entry.replace(colon + 1, end - colon - 1, std::to_string(n + 1));
        }
        all += (all.empty() ? "" : ";") + entry;
    }
    return all;
}

// ---- Faults in the parallel pass over a large file ------------------------

// 24 MiB: past the size at which the work is shared between threads; every
// block of it is read with one pread and written with one pwrite.
const std::size_t kLargeSize = 24u << 20;
// Its blocks: pwrite N carries block N (in order, where one writer writes
// them), and every pread up to kLargeBlocks - 1 brings data (the first block
// is read with read(2) before OUT is opened; a pass that reads it again with
// pread brings data with pread kLargeBlocks too, one that does not reads
// the end with it).
const std::size_t kLargeBlocks = (kLargeSize + kBlockSize - 1) / kBlockSize;

inline std::string nth(std::size_t n)
{
    return std::to_string(n);
}

inline bool several_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
}

class ParallelFaults : public InjectedFaults {
protected:
    void SetUp() override
    {
        InjectedFaults::SetUp();
        if (!IsSkipped() && !several_cores())
            GTEST_SKIP() << "one core: large files take the single stream";
    }
};

struct ParallelCase {
    std::string name;
    std::string faults;
    std::string verb;  // "read" or "write"
};

// Only the Nth call fails, so that the undo's own calls go through.
const std::vector<ParallelCase> parallel_cases = {
    {"first read fails", "posix/io/rw/pread:1:1:5", "read"},
    {"a middle read fails", "posix/io/rw/pread:" + nth(kLargeBlocks * 5 / 12) + ":1:5", "read"},
    {"the last data read fails", "posix/io/rw/pread:" + nth(kLargeBlocks - 1) + ":1:5", "read"},
    {"first write fails", "posix/io/rw/pwrite:1:1:28", "write"},
    {"a middle write fails", "posix/io/rw/pwrite:" + nth(kLargeBlocks / 2 + 2) + ":1:28", "write"},
    {"a write fails part-way through a block",
     "posix/io/rw/pwrite/reduce:" + nth(kLargeBlocks * 5 / 16) +
         ":1:0;posix/io/rw/pwrite:" + nth(kLargeBlocks * 5 / 16 + 1) + ":1:28",
     "write"},
};

// Signal `sig` raised inside pwrite N of the pass over a large file.
inline std::string stop_at_write(std::size_t n, int sig = SIGTERM)
{
    return "posix/io/rw/pwrite:" + nth(n) + ":1:sig" + std::to_string(sig);
}

long long blocks_of(const std::string& path);

// ---- Faults in the pass over a large file read from the disk -------------

// ---- A file-size limit (ulimit -f) below the file's size -----------------

// ---- Sparse files: a run that does not finish gives back what it reserved

// A file of `size` bytes holding 4 KiB of noise at each offset of `at` and
// holes elsewhere. Returns its bytes.
inline std::string make_sparse(const std::string& path, std::size_t size,
                               const std::vector<std::size_t>& at)
{
    std::string bytes(size, '\0');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (std::size_t offset : at) {
        const std::string piece = noise(4096, static_cast<unsigned>(offset >> 12));
        bytes.replace(offset, piece.size(), piece);
        EXPECT_EQ(::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(piece.size()));
    }
    ::close(fd);
    return bytes;
}

inline long long blocks_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<long long>(st.st_blocks);
}

struct SparseCase {
    std::string name;
    std::size_t size;
    std::string faults;
    std::string verb;  // the failure's "read" or "write"; empty: ended by SIGTERM
};

// 64 MiB with 8 KiB of data takes the parallel pass; a few blocks, the
// single stream. The stream's writes are write(2) or pwrite(2) and its later
// reads read(2) or pread(2): one count serves both.
inline std::vector<SparseCase> sparse_cases()
{
    const std::size_t large = 64u << 20;
    const std::string middle = nth(large / kBlockSize / 2);
    const std::string write = "write";
    const std::string read = "read";
    return {
        {"large, SIGTERM in a middle write", large, "posix/io/rw/pwrite:" + middle + ":1:sig15",
         ""},
        {"large, a middle read fails", large, "posix/io/rw/pread:" + middle + ":1:5", read},
        {"large, a middle write fails", large, "posix/io/rw/pwrite:" + middle + ":1:28", write},
        {"small, SIGTERM in a middle write", kFileSize,
         "posix/io/rw/write|posix/io/rw/pwrite:3:1:sig15", ""},
        {"small, a middle read fails", kFileSize, "posix/io/rw/read|posix/io/rw/pread:3:1:5", read},
        {"small, a middle write fails", kFileSize, "posix/io/rw/write|posix/io/rw/pwrite:3:1:28",
         write},
    };
}

inline std::vector<std::size_t> sparse_data_at(std::size_t size)
{
    return {0, size / 2 / 4096 * 4096};
}

// One block of the file's filesystem, in st_blocks' 512-byte units.
inline long long one_block_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_blksize / 512 : 0;
}

inline void expect_outcome(const RunResult& r, const SparseCase& c, const std::string& path)
{
    if (c.verb.empty())
        expect_killed_by(r, SIGTERM);
    else
        expect_failure(r, "Failed to " + c.verb + " file '" + path + "'\n");
}

// ---- A private tmpfs -------------------------------------------------------

// Runs `script` with the tool's command line as "$@" in a private mount
// namespace where ./mnt is a fresh tmpfs of `size`; the script copies out
// what it needs, since the tmpfs vanishes with the namespace.
inline RunResult on_tmpfs(const Scratch& dir, const std::string& size, const std::string& script,
                          const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {})
{
    ::mkdir((dir / "mnt").c_str(), 0755);
    RunOptions options;
    options.cwd = dir.path();
    options.prefix = {"unshare",
                      "--mount",
                      "sh",
                      "-c",
                      "mount -t tmpfs -o size=" + size + " keyveil-test mnt || exit 99\n" + script,
                      "sh"};
    options.env = env;
    options.env.push_back(kNoLeakCheck);
    return run_tool(args, options);
}

inline RunResult on_small_tmpfs(const Scratch& dir, const std::string& script,
                                const std::vector<std::string>& args)
{
    return on_tmpfs(dir, "1m", script, args);
}

// What a run in place on a tmpfs left behind.
struct TmpfsRun {
    RunResult result;
    bool unchanged = false;        // the file holds the bytes it had
    long long blocks_before = -1;  // its allocated blocks
    long long blocks_after = -1;
};

// Runs the tool in place on mnt/f, a copy of dir/f on a private tmpfs of
// `size` with every run of zero blocks made a hole, behind `wrapper` (a
// command's words, or NAME=value words for the tool alone, which may use
// `env`).
inline TmpfsRun in_place_on_tmpfs(const Scratch& dir, const std::string& size,
                                  const std::string& wrapper,
                                  const std::vector<std::string>& env = {})
{
    // The shell's own words go to /dev/null while it waits for the tool (it
    // would say "Terminated"), and it passes on the tool's death by a
    // signal as its own.
    const std::string script =
        "cp f mnt/f && fallocate --dig-holes mnt/f && stat -c %b mnt/f > blocks-before || exit 98\n"
        "exec 3>&2\n"
        "{ " +
        wrapper +
        " \"$@\" 2>&3 & wait $!; } 2>/dev/null; rc=$?\n"
        "stat -c %b mnt/f > blocks-after; cmp -s f mnt/f && : > unchanged\n"
        "[ $rc -gt 128 ] && kill -$((rc - 128)) $$\n"
        "exit $rc";
    TmpfsRun run;
    run.result = on_tmpfs(dir, size, script, {"mnt/f", "mnt/f", kKey}, env);
    EXPECT_NE(run.result.status, 98) << run.result.err;
    run.unchanged = ::access((dir / "unchanged").c_str(), F_OK) == 0;
    run.blocks_before = std::stoll(read_file(dir / "blocks-before").value_or("-1"));
    run.blocks_after = std::stoll(read_file(dir / "blocks-after").value_or("-1"));
    return run;
}

// ---- strace: interrupted writes, failing fallocate and ftruncate --------

inline RunOptions under_strace(const std::string& call, const std::string& inject,
                               const std::string& cwd)
{
    RunOptions options;
    options.cwd = cwd;
    options.prefix = strace_words(call, inject);
    options.env = {kNoLeakCheck};
    return options;
}

// Which read strace must interrupt to reach the tool's first block read.
inline std::optional<int> first_block_read(const Scratch& dir, const std::string& call = "read")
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

// Skips, with the reason, where the machine lacks what these tests need.
class Strace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_program("strace"))
            GTEST_SKIP() << "strace is missing";
    }
};

// ---- A real full filesystem: a private 1 MiB tmpfs -----------------------

// Skips, with the reason, where the machine lacks what these tests need.
class NoSpace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = no_private_tmpfs())
            GTEST_SKIP() << *why;
    }
};

// ---- Permissions, as a user whom file modes bind --------------------------

// ---- Another process cuts or grows the file while it is overwritten ------

// Whether a thread of a process at or below `root` (the wrapper the runner
// started) is held in system call `number` with `offset` as its fourth
// argument (pread64's and pwrite64's offset). strace holds a call at its
// entry or its exit, and /proc/PID/task/TID/syscall shows it while it
// does; a call it fails shows as number -1, its arguments gone, and
// `offset` is then not looked at.
inline bool held_in_call(pid_t root, long number, std::uint64_t offset)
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

// The state letter of `pid` in /proc (R, S, T, Z...), or 0 if it is gone.
inline char state_of(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const std::size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

// What the fixture did while a call was held.
struct Meddled {
    bool held = false;     // the call was found held
    bool in_time = false;  // and still was once the fixture had acted
};

// Options that run the tool under strace with `injects` ("call:what"
// each), and, once a thread is held in system call `number` at `offset`,
// keep it held, by stopping strace, while `act` runs.
inline RunOptions meddling(const Scratch& dir, const std::vector<std::string>& injects, long number,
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

class Meddling : public Strace {};

// What another process does to cut the file at `path` to `size` bytes.
std::function<void()> cutting(const std::string& path, std::size_t size)
{
    return
        [path, size] { EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path; };
}

// ---- Rewriting in place from a later offset -------------------------------

// ---- Files of many extents -----------------------------------------------

}  // namespace keyveil_test
