// The real binary, run as a user would: exit status, exact standard error,
// empty standard output, and what became of the files.

#include "block.h"
#include "cold_file.h"
#include "fault_support.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace keyveil_test;

using keyveil::kBlockSize;

struct stat stat_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

RunResult run_in(const Scratch& dir, const std::vector<std::string>& args, RunOptions options = {})
{
    options.cwd = dir.path();
    return run_tool(args, options);
}

// ---- Wrong command lines open nothing ----------------------------------

struct UsageCase {
    std::vector<std::string> args;
    std::optional<std::string> argv0;
    bool no_argv;
    std::string shown;  // argument 0 as the usage line must show it
};

TEST(CommandLine, WrongArgumentCountPrintsUsageAndTouchesNothing)
{
    const std::vector<UsageCase> cases = {
        {{}, "keyveil", false, "keyveil"},
        {{"in"}, "./kv", false, "./kv"},
        {{"in", "out"}, "/some odd/path/keyveil", false, "/some odd/path/keyveil"},
        {{"in", "out", "key", "extra"}, std::nullopt, false, tool_path()},
        {{"in", "out", "key", "extra", "more"}, "%s%n", false, "%s%n"},
        // Started with no argument 0 at all, or an empty one (which is what
        // recent kernels turn an empty vector into): the tool's own name.
        {{}, std::nullopt, true, "keyveil"},
        {{"in", "out"}, "", false, "keyveil"},
    };
    for (const auto& c : cases) {
        if (c.no_argv && emulated())
            continue;  // an emulator cannot start a program without argument 0
        SCOPED_TRACE(c.shown + " with " + std::to_string(c.args.size()) + " arguments");
        Scratch dir;
        write_file(dir / "in", "data");
        RunOptions options;
        options.argv0 = c.argv0;
        options.no_argv = c.no_argv;
        const RunResult r = run_in(dir, c.args, options);
        expect_failure(r, "Usage: " + c.shown + " <in file> <out file> <key>\n");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"in"});
        EXPECT_TRUE(same_bytes(read_file(dir / "in"), "data"));
    }
}

// ---- Failures: message, status, and what happens to the files ----------

enum class OutAfter { absent, unchanged };

struct FailureCase {
    const char* name;
    std::function<void(const Scratch&)> setup;
    std::vector<std::string> args;
    std::string message;
    OutAfter out;  // what becomes of the file named "out", if the case has one
};

TEST(Failures, EachEndsWithItsMessageAndLeavesFilesAlone)
{
    const std::string old_out = "previous contents of out";
    auto with_out = [&](const Scratch& d) { write_file(d / "out", old_out); };
    auto nothing = [](const Scratch&) {};
    const std::vector<FailureCase> cases = {
        {"empty key", nothing, {"in", "out", ""}, "Key must not be empty\n", OutAfter::absent},
        {"empty key keeps OUT",
         with_out,
         {"in", "out", ""},
         "Key must not be empty\n",
         OutAfter::unchanged},
        {"empty key before a missing IN",
         nothing,
         {"missing", "out", ""},
         "Key must not be empty\n",
         OutAfter::absent},
        {"missing IN",
         nothing,
         {"missing", "out", "k"},
         "Failed to open file 'missing'\n",
         OutAfter::absent},
        {"missing IN keeps OUT",
         with_out,
         {"missing", "out", "k"},
         "Failed to open file 'missing'\n",
         OutAfter::unchanged},
        {"IN a directory",
         [](const Scratch& d) { ::mkdir((d / "dir").c_str(), 0755); },
         {"dir", "out", "k"},
         "Failed to read file 'dir'\n",
         OutAfter::absent},
        {"IN a directory keeps OUT",
         [&](const Scratch& d) {
             ::mkdir((d / "dir").c_str(), 0755);
             with_out(d);
         },
         {"dir", "out", "k"},
         "Failed to read file 'dir'\n",
         OutAfter::unchanged},
        {"OUT in a missing folder",
         nothing,
         {"in", "no such folder/out", "k"},
         "Failed to open file 'no such folder/out'\n",
         OutAfter::absent},
        {"OUT a directory",
         [](const Scratch& d) { ::mkdir((d / "outdir").c_str(), 0755); },
         {"in", "outdir", "k"},
         "Failed to open file 'outdir'\n",
         OutAfter::absent},
        {"OUT /dev/full, one byte",
         [](const Scratch& d) { write_file(d / "in", "x"); },
         {"in", "/dev/full", "k"},
         "Failed to write file '/dev/full'\n",
         OutAfter::absent},
        {"OUT /dev/full, many blocks",
         [](const Scratch& d) { write_file(d / "in", noise(5 * kBlockSize + 3)); },
         {"in", "/dev/full", "k"},
         "Failed to write file '/dev/full'\n",
         OutAfter::absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        write_file(dir / "in", "the in file");
        c.setup(dir);
        const auto in_before = read_file(dir / "in");
        expect_failure(run_in(dir, c.args), c.message);
        EXPECT_TRUE(same_bytes(read_file(dir / "in"), in_before));
        if (c.out == OutAfter::absent)
            EXPECT_FALSE(read_file(dir / "out"));
        else
            EXPECT_TRUE(same_bytes(read_file(dir / "out"), old_out));
    }
}

// ---- The bytes of OUT ---------------------------------------------------

struct BytesCase {
    const char* name;
    std::string data;
    std::string key;
    std::string in_name = "in";
    std::string out_name = "out";
};

TEST(Output, HoldsTheTransformedBytesAndGivesThemBack)
{
    const std::vector<BytesCase> cases = {
        {"empty IN", "", "key"},
        {"one byte", "A", "key"},
        {"several blocks, key not dividing the block", noise(3 * kBlockSize + 12345), "seven!!"},
        {"several blocks, 1000-byte key", noise(2 * kBlockSize + 1), noise(1000, 5)},
        {"longest key the kernel passes", noise(kBlockSize + 99), noise(131071, 6)},
        {"non-ASCII key", noise(4096), "\xc3\xa9\xff\x80\x01 t"},
        {"paths with spaces", "spaced", "k", "in file", "out file"},
        {"a path named -", "dash", "k", "-", "--help"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // A zero byte cannot travel in an argument; keep random keys valid.
        for (auto& ch : c.key)
            if (ch == '\0')
                ch = 'z';
        Scratch dir;
        write_file(dir / c.in_name, c.data);
        expect_success(run_in(dir, {c.in_name, c.out_name, c.key}));
        const auto veiled = read_file(dir / c.out_name);
        ASSERT_TRUE(veiled);
        EXPECT_EQ(veiled->size(), c.data.size());
        EXPECT_TRUE(same_bytes(veiled, xor_reference(c.data, c.key)));
        expect_success(run_in(dir, {c.out_name, "back", c.key}));
        EXPECT_TRUE(same_bytes(read_file(dir / "back"), c.data));
    }
}

TEST(Output, NewFileGetsTheDefaultModeLessTheUmask)
{
    const std::vector<std::pair<mode_t, mode_t>> cases = {{027, 0640}, {022, 0644}, {000, 0666}};
    for (const auto& [mask, mode] : cases) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        Scratch dir;
        write_file(dir / "in", "abc");
        RunOptions options;
        options.umask = mask;
        expect_success(run_in(dir, {"in", "out", "k"}, options));
        EXPECT_EQ(stat_of(dir / "out").st_mode & 07777, mode);
    }
}

TEST(Output, ExistingLongerOutIsTruncatedAndKeepsItsModeAndInode)
{
    Scratch dir;
    write_file(dir / "in", "short");
    write_file(dir / "out", std::string(3 * kBlockSize, 'L'));
    ::chmod((dir / "out").c_str(), 0604);
    const struct stat before = stat_of(dir / "out");
    expect_success(run_in(dir, {"in", "out", "k"}));
    EXPECT_TRUE(same_bytes(read_file(dir / "out"), xor_reference("short", "k")));
    const struct stat after = stat_of(dir / "out");
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// ---- OUT is IN: rewritten in place --------------------------------------

struct SameFileCase {
    const char* name;
    std::function<void(const Scratch&)> make_out;  // makes "out" name the file "in", if needed
    std::string out_name;
};

TEST(SameFile, RewrittenInPlaceKeepingInodeModeAndLinks)
{
    const std::vector<SameFileCase> cases = {
        {"same path", [](const Scratch&) {}, "in"},
        {"same file by another path", [](const Scratch&) {}, "./sub/../in"},
        {"hard link as OUT",
         [](const Scratch& d) { ASSERT_EQ(::link((d / "in").c_str(), (d / "out").c_str()), 0); },
         "out"},
        {"symlink as OUT",
         [](const Scratch& d) { ASSERT_EQ(::symlink("in", (d / "out").c_str()), 0); }, "out"},
    };
    const std::string data = noise(4 * kBlockSize + 777, 9);
    const std::string key = "in place";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        ::mkdir((dir / "sub").c_str(), 0755);
        write_file(dir / "in", data);
        ::chmod((dir / "in").c_str(), 0640);
        c.make_out(dir);
        const struct stat before = stat_of(dir / "in");

        expect_success(run_in(dir, {"in", c.out_name, key}));
        EXPECT_TRUE(same_bytes(read_file(dir / "in"), xor_reference(data, key)));
        const struct stat after = stat_of(dir / "in");
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_nlink, before.st_nlink);
        if (c.out_name == "out") {
            EXPECT_EQ(stat_of(dir / "out").st_mode & S_IFMT,
                      std::string(c.name) == "symlink as OUT" ? S_IFLNK : S_IFREG);
        }

        expect_success(run_in(dir, {c.out_name, "in", key}));
        EXPECT_TRUE(same_bytes(read_file(dir / "in"), data));
    }
}

// ---- Pipes, devices and /proc -------------------------------------------

TEST(Streams, PipeAsInIsReadToItsEnd)
{
    Scratch dir;
    const std::string data = noise(3 * kBlockSize + 5, 11);
    RunOptions options;
    options.stdin_data = data;
    expect_success(run_in(dir, {"/dev/stdin", "out", "pipe"}, options));
    EXPECT_TRUE(same_bytes(read_file(dir / "out"), xor_reference(data, "pipe")));
}

TEST(Streams, PipeToPipeThroughStdinAndStdout)
{
    Scratch dir;
    const std::string data = noise(2 * kBlockSize + 9, 12);
    RunOptions options;
    options.stdin_data = data;
    const RunResult r = run_in(dir, {"/dev/stdin", "/dev/stdout", "both"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(r.out, xor_reference(data, "both")));
    EXPECT_TRUE(dir.names().empty());
}

TEST(Streams, DevNullAsOutSucceeds)
{
    Scratch dir;
    write_file(dir / "in", noise(kBlockSize + 1));
    expect_success(run_in(dir, {"in", "/dev/null", "k"}));
}

TEST(Streams, ProcFileIsTransformedAsItReads)
{
    // /proc files report a size of 0; their bytes must come through anyway.
    const auto version = read_file("/proc/version");
    ASSERT_TRUE(version && !version->empty());
    Scratch dir;
    expect_success(run_in(dir, {"/proc/version", "out", "proc"}));
    EXPECT_TRUE(same_bytes(read_file(dir / "out"), xor_reference(*version, "proc")));
}

TEST(Streams, NonBlockingPipesAreWaitedFor)
{
    // The writer pauses after each block and the reader takes 64 KiB at a
    // time, so reads find the pipe empty and writes find it full.
    struct Case {
        const char* name;
        bool in;
        bool out;
    };
    const Case cases[] = {
        {"non-blocking standard input", true, false},
        {"non-blocking standard output", false, true},
        {"both non-blocking", true, true},
    };
    const std::string data = noise(3 * kBlockSize + 5, 14);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        RunOptions options;
        options.stdin_data = data;
        options.nonblocking_stdin = c.in;
        options.nonblocking_stdout = c.out;
        options.feed_piece = kBlockSize;
        options.feed_pause = std::chrono::milliseconds(200);
        options.drain_piece = 64 * 1024;
        options.drain_pause = std::chrono::milliseconds(20);
        const RunResult r = run_in(dir, {"/dev/stdin", "/dev/stdout", "slow"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(same_bytes(r.out, xor_reference(data, "slow")));
    }
}

// ---- Names of the process's own descriptors ------------------------------

TEST(StandardNames, OnlyTheKernelsSpellingsNameADescriptor)
{
    // Other spellings of 0 and 1 (a leading zero, a number that wraps past
    // 32 bits, a folder's name one character off) name no descriptor to
    // the kernel either: they fail as opens of that path, and no byte
    // reaches standard output. (As OUT, /dev/fdX1 would be created by a
    // root run: /proc refuses new files.)
    const std::vector<std::string> as_in = {"/dev/fd/00",         "/proc/self/fd/00",
                                            "/dev/fd/4294967296", "/proc/self/fd/4294967296",
                                            "/dev/fdX0",          "/proc/self/fdX0"};
    const std::vector<std::string> as_out = {"/dev/fd/01", "/proc/self/fd/01", "/dev/fd/4294967297",
                                             "/proc/self/fd/4294967297", "/proc/self/fdX1"};
    for (const auto& name : as_in) {
        SCOPED_TRACE("IN " + name);
        Scratch dir;
        RunOptions options;
        options.stdin_data = "bytes on standard input";
        expect_failure(run_in(dir, {name, "out", "k"}, options),
                       "Failed to open file '" + name + "'\n");
        EXPECT_TRUE(dir.names().empty());
    }
    for (const auto& name : as_out) {
        SCOPED_TRACE("OUT " + name);
        Scratch dir;
        write_file(dir / "in", "the in file");
        expect_failure(run_in(dir, {"in", name, "k"}), "Failed to open file '" + name + "'\n");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"in"});
    }
}

TEST(StandardNames, InheritedPathOnlyDescriptorIsRefused)
{
    for (bool as_out : {false, true}) {
        SCOPED_TRACE(as_out ? "as OUT" : "as IN");
        Scratch dir;
        write_file(dir / "target", "the target's bytes");
        write_file(dir / "in", "the in file");
        RunOptions options;
        options.fds = {{5, dir / "target", O_PATH}};
        const std::vector<std::string> args =
            as_out ? std::vector<std::string>{"in", "/dev/fd/5", "k"}
                   : std::vector<std::string>{"/dev/fd/5", "out", "k"};
        expect_failure(run_in(dir, args, options), "Failed to open file '/dev/fd/5'\n");
        EXPECT_TRUE(same_bytes(read_file(dir / "target"), "the target's bytes"));
        EXPECT_TRUE(same_bytes(read_file(dir / "in"), "the in file"));
        EXPECT_FALSE(read_file(dir / "out"));
    }
}

// ---- Memory stays bounded whatever the size ------------------------------

TEST(Memory, PeakStaysBoundedOnALargeFile)
{
    if (std::string(SANITIZER_RUNTIME) != "")
        GTEST_SKIP() << "a sanitizer's shadow memory and quarantine make the peak meaningless";
    if (emulated())
        GTEST_SKIP() << "under an emulator the peak is the emulator's";
    // The tool's own peak needs a parent that is small when it forks (a
    // child's peak counts what it shared before exec): GNU time is one, and
    // reads the peak from wait4.
    if (::access("/usr/bin/time", X_OK) != 0)
        GTEST_SKIP() << "GNU time is missing (Debian package time)";
    struct Case {
        const char* name;
        bool in_place;
        bool from_disk;  // read ahead of the writer, with its own blocks
    };
    const Case cases[] = {
        {"new OUT", false, false},
        {"in place", true, false},
        {"new OUT, IN from the disk", false, true},
    };
    for (const auto& c : cases) {
        const bool in_place = c.in_place;
        SCOPED_TRACE(c.name);
        Scratch dir;
        // 64 MiB: past the size at which several threads share the work,
        // and far past what a leak of a block per read would stay under.
        {
            std::ofstream in(dir / "in", std::ios::binary);
            for (unsigned i = 0; i < 64; ++i)
                in << noise(1u << 20, i);
        }
        if (c.from_disk && no_reading_past_the_cache(dir.path())) {
            std::cout << "(" << c.name << ": skipped, " << *no_reading_past_the_cache(dir.path())
                      << ")\n";
            continue;
        }
        if (c.from_disk) {
            ASSERT_TRUE(drop_from_memory(dir / "in"));
        }
        RunOptions options;
        options.cwd = dir.path();
        options.prefix = {"/usr/bin/time", "-f", "%M", "-o", dir / "peak"};
        const RunResult r = run_tool({"in", in_place ? "in" : "out", "memory"}, options);
        expect_success(r);
        const long peak = std::stol(read_file(dir / "peak").value_or("0"));
        std::cout << c.name << ": peak RSS " << peak << " KiB\n";
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 8 * 1024);
    }
}

// ---- The key leaves the process list ------------------------------------

TEST(Secrecy, KeyIsWipedFromTheProcessListWhileTheRunWaits)
{
    if (emulated())
        GTEST_SKIP() << "under an emulator the process list shows the emulator's own arguments";
    for (const std::string key : {"do-not-show-this-key", "k"}) {
        SCOPED_TRACE(key);
        Scratch dir;
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        const std::string in = dir / "fifo";
        const std::string out = dir / "out";
        std::vector<std::string> words = {tool_path(), in, out, key};
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, tool_path(), nullptr, nullptr, argv.data(), nullptr), 0);

        // Opening the FIFO blocks the tool until a writer comes: it is alive,
        // it has not touched OUT, and every byte of the key's slot in its
        // command line must be zero by then.
        const std::string cmdline_path = "/proc/" + std::to_string(pid) + "/cmdline";
        const std::string before_key = words[0] + '\0' + in + '\0' + out + '\0';
        const std::string wiped = before_key + std::string(key.size() + 1, '\0');
        std::string cmdline;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            cmdline = read_file(cmdline_path).value_or("");
        } while (cmdline != wiped && std::chrono::steady_clock::now() < deadline);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the tool should be waiting on the FIFO";
        EXPECT_EQ(cmdline.size(), wiped.size());
        EXPECT_TRUE(cmdline == wiped) << "the key's slot is not all zero bytes";
        EXPECT_EQ(cmdline.compare(0, before_key.size(), before_key), 0) << "the paths stay visible";
        EXPECT_FALSE(read_file(out));

        const int writer = ::open(in.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, "secret data", 11), 11);
        ::close(writer);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(same_bytes(read_file(out), xor_reference("secret data", key)));
    }
}

// ---- Runs on one file take turns ----------------------------------------

namespace turns {

const std::string kTurnKey = "turns";

// Descriptors of the tool's open on `path` (the tool's own copy, waiting
// for its turn, is the third).
int descriptors_on(pid_t pid, const std::string& path)
{
    int n = 0;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable) == path)
            ++n;
    }
    return n;
}

TEST(TakingTurns, TwoRunsAtOnceGiveTheFileBack)
{
    if (emulated())
        GTEST_SKIP() << "a shell starts the tool here, and it cannot start it through the emulator";
    struct Case {
        const char* name;
        std::string script;  // bash; the tool is "$0"; leaves "a b" (the two statuses) in "st"
    };
    const std::string both = "; b=$?; wait $!; echo $? $b > st";
    const std::vector<Case> cases = {
        {"both by path", "\"$0\" f f turns & \"$0\" f f turns" + both},
        {"one through a shell's descriptor",
         "\"$0\" f /dev/stdout turns 1<>f & \"$0\" /dev/stdin f turns <f" + both},
        // A flock of the file does not hold the tool up, nor does it the
        // other run: the timeout only bounds a hang.
        {"one under a flock of the file",
         "timeout 60 \"$0\" f f turns & timeout 60 flock f \"$0\" f f turns" + both},
    };
    // 8 MiB: without turns, two runs interleave every time here.
    const std::string data = noise(8u << 20, 71);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        write_file(dir / "f", data);
        RunOptions options;
        options.prefix = {"bash", "-c", c.script};
        expect_success(run_in(dir, {}, options));
        EXPECT_EQ(read_file(dir / "st"), "0 0\n");
        EXPECT_TRUE(same_bytes(read_file(dir / "f"), data)) << "the runs did not take turns";
    }
}

// Holds a write lock on the file from the test's own process: an
// open-file-description lock or a classic POSIX one, on all of it or on
// bytes `from` to `from + length` (0: to the end), which the tool's lock
// on the whole file must wait for alike.
class HeldLock {
public:
    HeldLock(const std::string& path, bool ofd, off_t from = 0, off_t length = 0)
        : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)), ofd_(ofd), from_(from), length_(length)
    {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(set(F_WRLCK), 0) << std::strerror(errno);
    }
    ~HeldLock()
    {
        release();
        ::close(fd_);
    }
    void release() { EXPECT_EQ(set(F_UNLCK), 0); }
    // The file's bytes, read through the lock's own descriptor: a close of
    // any other descriptor of the file would drop a POSIX lock.
    std::string contents() const
    {
        std::string all;
        char buf[65536];
        for (ssize_t got;
             (got = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(all.size()))) > 0;)
            all.append(buf, static_cast<std::size_t>(got));
        return all;
    }

private:
    int set(short type)
    {
        struct flock range {};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        range.l_start = from_;
        range.l_len = length_;
        return ::fcntl(fd_, ofd_ ? F_OFD_SETLK : F_SETLK, &range);
    }
    int fd_;
    bool ofd_;
    off_t from_;
    off_t length_;
};

// Every run here ends well within this; a run that hangs in its wait is
// killed then.
constexpr std::chrono::seconds kWaitLimit{15};

// Waits (10 s at most) until the tool `pid` holds its own descriptor of
// `path`, the third, and so waits for its turn or has it; then a while
// longer, past any attempt that was under way. False if it ended first.
bool waiting_for_turn(pid_t pid, const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (descriptors_on(pid, path) < 3 && running(pid) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return running(pid);
}

TEST(TakingTurns, WaitEndsByAStopSignalOrWhenTheLockGoes)
{
    struct Case {
        const char* name;
        bool ofd;
        int sig;         // sent while the tool waits; 0: the lock is let go instead
        off_t from = 0;  // the lock's range (length 0: to the end)
        off_t length = 0;
        // A 0622 file through a shell's descriptors (<f 1<>f), run by a user
        // who may write it but not read it: the tool's own descriptor of it
        // is write-only.
        bool write_only = false;
    };
    const std::vector<Case> cases = {
        {"open-file-description lock, SIGTERM", true, SIGTERM},
        {"POSIX lock, SIGINT", false, SIGINT},
        {"open-file-description lock let go", true, 0},
        {"POSIX lock let go", false, 0},
        {"open-file-description lock on bytes 100-199 let go", true, 0, 100, 100},
        {"POSIX lock on bytes 100-199 let go", false, 0, 100, 100},
        {"open-file-description lock let go, a file the run may only write", true, 0, 0, 0, true},
    };
    const std::string data = noise(2 * kBlockSize + 99, 72);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.write_only && (::geteuid() != 0 || !have_program("setpriv"))) {
            std::cout << "(" << c.name << ": skipped, it needs root and setpriv)\n";
            continue;
        }
        if (c.write_only && emulated()) {
            std::cout << "(" << c.name
                      << ": skipped, setpriv would start the tool without the emulator)\n";
            continue;
        }
        Scratch dir;
        write_file(dir / "f", data);
        std::vector<std::string> args = {"f", "f", kTurnKey};
        RunOptions options;
        options.cwd = dir.path();
        options.time_limit = kWaitLimit;
        if (c.write_only) {
            ASSERT_EQ(::chmod((dir / "f").c_str(), 0622), 0);
            options.prefix = {"sh", "-c",
                              "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" "
                              "/dev/stdin /dev/stdout turns <f 1<>f"};
            args.clear();
        }
        HeldLock lock(dir / "f", c.ofd, c.from, c.length);
        bool waited = false;
        std::chrono::steady_clock::time_point let_go;
        options.while_running = [&](pid_t pid) {
            waited = waiting_for_turn(pid, dir / "f") && lock.contents() == data;
            if (c.sig != 0) {
                ::kill(pid, c.sig);
            } else {
                let_go = std::chrono::steady_clock::now();
                lock.release();
            }
        };
        const RunResult r = run_tool(args, options);
        const auto after_let_go = std::chrono::steady_clock::now() - let_go;
        EXPECT_TRUE(waited) << "the run did not wait for the lock";
        if (c.sig != 0) {
            expect_killed_by(r, c.sig);
            EXPECT_TRUE(same_bytes(read_file(dir / "f"), data))
                << "the file changed under the lock";
        } else {
            expect_success(r);
            EXPECT_TRUE(same_bytes(read_file(dir / "f"), xor_reference(data, kTurnKey)));
            // Generous: a run that notices the lock is gone at once ends
            // within milliseconds of it.
            EXPECT_LT(after_let_go, std::chrono::seconds(2))
                << "the run ended long after the lock went";
        }
    }
}

// What a lock holder changes while the run waits for its turn is looked
// at again once the run has it: a description it shares with the run
// (the shell's IN or OUT) that it moved or set to append refuses the
// rewrite, as it would have at the start, and the file stays as it was.
TEST(TakingTurns, WhatTheLockHolderChangedRefusesTheRun)
{
    if (emulated())
        GTEST_SKIP() << "a shell starts the tool here, and it cannot start it through the emulator";
    struct Case {
        const char* name;
        bool shares_out;  // the holder shares the run's OUT (/dev/stdout); else its IN (/dev/stdin)
        std::function<void(int)> change;  // done to the shared description while the run waits
        std::string message;
    };
    const std::vector<Case> cases = {
        {"OUT's shared offset moved", true, [](int fd) { EXPECT_EQ(::lseek(fd, 7, SEEK_SET), 7); },
         "Failed to write file '/dev/stdout'\n"},
        {"OUT's shared description set to append", true,
         [](int fd) { EXPECT_EQ(::fcntl(fd, F_SETFL, O_APPEND), 0); },
         "Failed to write file '/dev/stdout'\n"},
        // The run read IN's first block through it; the holder reads on.
        {"IN's shared offset moved on", false,
         [](int fd) {
             char ten[10];
             EXPECT_EQ(::read(fd, ten, sizeof ten), 10);
         },
         "Failed to write file 'f'\n"},
    };
    const std::string data = noise(2 * kBlockSize + 99, 74);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        write_file(dir / "f", data);
        // Inherited by the tool as its standard input or output.
        const int shared = ::open((dir / "f").c_str(), c.shares_out ? O_RDWR : O_RDONLY);
        ASSERT_GE(shared, 0);
        const std::string number = std::to_string(shared);
        RunOptions options;
        options.cwd = dir.path();
        options.time_limit = kWaitLimit;
        // A run that appends its own output to the file it reads stops here.
        options.file_size_limit = 4 * data.size();
        options.prefix = {"sh", "-c",
                          "exec \"$0\" \"$@\" " + std::string(c.shares_out ? "1>&" : "0<&") +
                              number + " " + number + ">&-"};
        const std::vector<std::string> args =
            c.shares_out ? std::vector<std::string>{"f", "/dev/stdout", kTurnKey}
                         : std::vector<std::string>{"/dev/stdin", "f", kTurnKey};
        HeldLock lock(dir / "f", true);
        bool waited = false;
        options.while_running = [&](pid_t pid) {
            waited = waiting_for_turn(pid, dir / "f") && lock.contents() == data;
            c.change(shared);
            lock.release();
        };
        const RunResult r = run_tool(args, options);
        ::close(shared);
        EXPECT_TRUE(waited) << "the run did not wait for the lock";
        expect_failure(r, c.message);
        EXPECT_TRUE(same_bytes(read_file(dir / "f"), data)) << "the file was rewritten";
    }
}

// Where no lock can be had, the run goes on without one: a filesystem
// that refuses record locks (as some network filesystems do), or a file
// the tool may not open anew (a shell's descriptor it could not reopen).
TEST(TakingTurns, WithoutALockTheRunGoesOn)
{
    if (emulated())
        GTEST_SKIP() << "a shell starts the tool here, and it cannot start it through the emulator";
    struct Case {
        const char* name;
        std::string error;  // injected into the lock's fcntl; empty: no fresh descriptor
    };
    const std::vector<Case> cases = {
        {"the filesystem refuses record locks (ENOLCK)", "ENOLCK"},
        {"the filesystem refuses record locks (EINVAL)", "EINVAL"},
        {"the file cannot be opened anew", ""},
    };
    const std::string data = noise(kBlockSize + 3, 73);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        write_file(dir / "f", data);
        RunOptions options;
        options.env = {kNoLeakCheck};
        std::vector<std::string> args = {"f", "f", kTurnKey};
        if (!c.error.empty()) {
            if (!have_program("strace"))
                GTEST_SKIP() << "strace is missing";
            // The lock's call is the first F_OFD_SETLK; strace counts every fcntl.
            RunOptions probe = options;
            probe.prefix = {"strace", "-f", "-qq", "-o", dir / "calls", "-e", "trace=fcntl"};
            expect_success(run_in(dir, args, probe));
            std::ifstream calls(dir / "calls");
            std::size_t n = 0;
            for (std::string line; std::getline(calls, line);) {
                ++n;
                if (line.find("F_OFD_SETLK") != std::string::npos)
                    break;
            }
            write_file(dir / "f", data);
            options.prefix =
                strace_words("fcntl", "error=" + c.error + ":when=" + std::to_string(n));
        } else {
            if (::geteuid() != 0)
                GTEST_SKIP()
                    << "needs root to hand a nobody's run a descriptor of a root-only file";
            ASSERT_EQ(::chmod((dir / "f").c_str(), 0600), 0);
            options.prefix = {"sh", "-c",
                              "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" "
                              "/dev/stdin /dev/stdout turns <f 1<>f"};
            args.clear();
        }
        expect_success(run_in(dir, args, options));
        EXPECT_TRUE(same_bytes(read_file(dir / "f"), xor_reference(data, kTurnKey)));
    }
}

// True once `pid` has ended (a zombie the runner has yet to reap) or is gone.
bool ended(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const std::size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ||
           stat[name_end + 2] == 'Z';
}

// A wrapper that takes a POSIX lock on the file and execs the tool leaves
// the lock with the tool's own process: the run takes it over and is not
// held up by it, while a lock another process holds on other bytes is
// still waited for. The kernel names one conflicting lock only, the one
// taken first: the wrapper's lock comes before the test's own. The run is
// killed if it has not ended 10 s after the test let go of its lock.
TEST(TakingTurns, ALockOfTheRunsOwnProcessDoesNotHoldItUp)
{
    if (emulated())
        GTEST_SKIP()
            << "the wrapper starts the tool here, and it cannot start it through the emulator";
    struct Case {
        const char* name;
        const char* start;   // the wrapper's lock: from this byte
        const char* length;  // this many (0: to the end)
        int other;  // the test's own lock on bytes 100-199: 0 none, else F_SETLK or F_OFD_SETLK
    };
    const std::vector<Case> cases = {
        {"the wrapper's lock on the whole file", "0", "0", 0},
        {"the wrapper's lock on bytes 0-99", "0", "100", 0},
        {"the wrapper's on 0-99, another process's POSIX lock on 100-199", "0", "100", F_SETLK},
        {"the wrapper's on 0-99, another's open-file-description lock on 100-199", "0", "100",
         F_OFD_SETLK},
    };
    const std::string data = noise(2 * kBlockSize + 99, 74);
    const auto within = [](std::chrono::seconds limit, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        const std::string path = dir / "f";
        write_file(path, data);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto lock = [&](short type) {
            struct flock range {};
            range.l_type = type;
            range.l_whence = SEEK_SET;
            range.l_start = 100;
            range.l_len = 100;
            return ::fcntl(fd, c.other, &range);
        };
        bool unchanged_while_held = true;
        RunOptions options;
        options.cwd = dir.path();
        options.prefix = {LOCK_AND_EXEC, "f", c.start, c.length, dir.path()};
        options.while_running = [&](pid_t pid) {
            const bool locked = within(std::chrono::seconds(10), [&] {
                return ::access((dir / "locked").c_str(), F_OK) == 0;
            });
            if (locked && c.other != 0) {
                EXPECT_EQ(lock(F_WRLCK), 0) << std::strerror(errno);
            }
            write_file(dir / "go", "");
            if (locked && c.other != 0) {
                (void)within(std::chrono::seconds(10),
                             [&] { return descriptors_on(pid, path) >= 4; });
                // Well into its wait, past any attempt that was under way.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                unchanged_while_held = read_file(path) == data;
                EXPECT_EQ(lock(F_UNLCK), 0);
            }
            if (!within(std::chrono::seconds(10), [&] { return ended(pid); }))
                ::kill(pid, SIGKILL);
        };
        const RunResult r = run_tool({"f", "f", kTurnKey}, options);
        ::close(fd);
        expect_success(r);
        EXPECT_TRUE(unchanged_while_held) << "the run did not wait for the other process's lock";
        EXPECT_TRUE(same_bytes(read_file(path), xor_reference(data, kTurnKey)));
    }
}

}  // namespace turns

// ---- A shell's descriptors are looked up before the tool opens any -------

TEST(StandardNames, SocketAsInWithNoDescriptor3SendsNothingBack)
{
    if (emulated())
        GTEST_SKIP() << "under an emulator the emulator's own descriptors take the low numbers";
    Scratch dir;
    int sock[2];
    int err[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::string path = tool_path();
    std::vector<std::string> words = {path, "/dev/stdin", "/dev/fd/3", "k"};
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Standard input the socket, read-write; nothing open as 3.
        const rlimit fsize{1u << 20, 1u << 20};
        if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0 || ::dup2(sock[1], 0) != 0 ||
            ::dup2(err[1], 2) != 2 || ::chdir(dir.path().c_str()) != 0)
            ::_exit(125);
        ::close(3);
        ::execv(argv[0], argv.data());
        ::_exit(126);
    }
    ::close(sock[1]);
    ::close(err[1]);
    const std::string sent = "sent through the socket";
    ASSERT_EQ(::write(sock[0], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ASSERT_EQ(::shutdown(sock[0], SHUT_WR), 0);
    std::string back;
    std::string message;
    char buf[4096];
    for (ssize_t got; (got = ::read(sock[0], buf, sizeof buf)) > 0;)
        back.append(buf, static_cast<std::size_t>(got));
    for (ssize_t got; (got = ::read(err[0], buf, sizeof buf)) > 0;)
        message.append(buf, static_cast<std::size_t>(got));
    ::close(sock[0]);
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(message, "Failed to open file '/dev/fd/3'\n");
    EXPECT_EQ(back, "") << "the output went back to the sender";
    EXPECT_TRUE(dir.names().empty());
}

// ---- Regular files that cannot seek --------------------------------------

TEST(Streams, RegularFileThatCannotSeekIsReadAndWrittenAsAStream)
{
    if (emulated())
        GTEST_SKIP() << "a shell starts the tool here, and it cannot start it through the emulator";
    if (const auto why = no_private_tmpfs())
        GTEST_SKIP() << "no private mount namespace to mount tracefs in: " << *why;
    // tracefs, mounted in a private mount namespace, in an instance of its
    // own (its own buffer, removed afterwards): saved_cmdlines_size and
    // trace_marker are regular files that refuse lseek with ESPIPE.
    const std::string setup =
        "mkdir tr && mount -t tracefs none tr && mkdir tr/instances/keyveil-$$ || exit 99\n"
        "i=tr/instances/keyveil-$$\n"
        "[ -f tr/saved_cmdlines_size ] && [ -f $i/trace_marker ] || { rmdir $i; exit 98; }\n";
    struct Case {
        const char* name;
        std::string run;    // sh; the tool is "$@"
        std::string check;  // the file that must hold `expected`
        std::function<std::string(const Scratch&)> expected;
    };
    const std::string line = "a line through trace_marker";
    const std::vector<Case> cases = {
        {"as IN", "cat tr/saved_cmdlines_size > as-read; \"$@\" tr/saved_cmdlines_size out k",
         "out",
         [](const Scratch& d) {
             return xor_reference(read_file(d / "as-read").value_or("?"), "k");
         }},
        {"as OUT", "\"$@\" in $i/trace_marker k", "marked",
         [&](const Scratch&) { return line + "\n"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        write_file(dir / "in", xor_reference(line, "k"));
        RunOptions options;
        options.cwd = dir.path();
        options.env = {kNoLeakCheck};
        options.prefix = {"unshare",
                          "--mount",
                          "sh",
                          "-c",
                          setup + c.run +
                              "\nrc=$?\n"
                              "sed -n 's/.*tracing_mark_write: //p' $i/trace > marked\n"
                              "rmdir $i; umount tr; exit $rc",
                          "sh"};
        const RunResult r = run_tool({}, options);
        if (r.status == 99)
            GTEST_SKIP() << "cannot mount tracefs in a private mount namespace: " << r.err;
        if (r.status == 98)
            GTEST_SKIP() << "this tracefs lacks saved_cmdlines_size or trace_marker";
        expect_success(r);
        EXPECT_TRUE(same_bytes(read_file(dir / c.check), c.expected(dir)));
    }
}

}  // namespace
