#include "tool_runner.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace keyveil_test {

namespace {

// Reads `fd` to its end, `piece` bytes at a time (all it can if 0) with
// `pause` after each.
std::string drain(int fd, std::size_t piece = 0, std::chrono::milliseconds pause = {})
{
    std::string all;
    char buf[65536];
    const std::size_t want = piece == 0 || piece > sizeof buf ? sizeof buf : piece;
    for (;;) {
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        const ssize_t got = ::read(fd, buf, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        all.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return all;
}

// Writes `data` into `fd`, `piece` bytes at a time (all at once if 0) with
// `pause` between pieces, and closes it.
void feed(int fd, const std::string& data, std::size_t piece, std::chrono::milliseconds pause)
{
    // A tool that ends before reading everything must not take the test
    // down by SIGPIPE: blocked in this thread, it makes the write fail.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::size_t done = 0;
    while (done < data.size()) {
        if (done > 0 && piece > 0 && done % piece == 0)
            std::this_thread::sleep_for(pause);
        std::size_t n = data.size() - done;
        if (piece > 0)
            n = std::min(n, piece - done % piece);
        const ssize_t put = ::write(fd, data.data() + done, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;  // the tool closed its end early
        done += static_cast<std::size_t>(put);
    }
    ::close(fd);
}

void set_nonblocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::runtime_error("cannot make a pipe non-blocking");
}

void make_pipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
}

}  // namespace

const char* tool_path()
{
    return kernel_profile() ? KEYVEIL_PROFILED_BIN : KEYVEIL_BIN;
}

std::optional<std::string> kernel_profile()
{
    const char* version = std::getenv("KEYVEIL_KERNEL_PROFILE");
    if (version == nullptr || *version == '\0' || std::string(KEYVEIL_PROFILED_BIN).empty())
        return std::nullopt;
    return version;
}

// CMake's emulator command, its words separated by '|'.
std::vector<std::string> emulator_words()
{
    std::vector<std::string> words;
    const std::string all = KEYVEIL_EMULATOR;
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t end = std::min(all.find('|', at), all.size());
        words.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

bool emulated()
{
    return !emulator_words().empty();
}

void expect_failure(const RunResult& r, const std::string& message)
{
    EXPECT_FALSE(r.timed_out) << "the run was killed after its time limit";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
}

void expect_success(const RunResult& r)
{
    EXPECT_FALSE(r.timed_out) << "the run was killed after its time limit";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

void expect_killed_by(const RunResult& r, int sig)
{
    EXPECT_FALSE(r.timed_out) << "the run was killed after its time limit";
    EXPECT_EQ(r.signal, sig) << "ended by signal " << r.signal << " (" << strsignal(r.signal)
                             << "), exit status " << r.status;
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

namespace {

// What run_tool starts: the wrapper's or the emulator's words, then the
// tool's argument 0 and the arguments after it.
struct Command {
    std::vector<std::string> words;
    bool wrapped = false;  // the first word is a wrapper, looked up on PATH
    std::string program;   // what is executed
};

Command command_for(const std::vector<std::string>& args, const RunOptions& options)
{
    Command command;
    command.words = options.prefix;
    command.wrapped = !command.words.empty();
    if (emulated() && !command.wrapped) {
        // qemu-user takes argument 0 of the program it starts with -0.
        command.words = emulator_words();
        command.words.insert(command.words.end(),
                             {"-0", options.argv0.value_or(tool_path()), tool_path()});
        command.wrapped = true;
    } else if (!options.no_argv) {
        command.words.push_back(options.argv0.value_or(tool_path()));
    }
    command.words.insert(command.words.end(), args.begin(), args.end());
    // The tool is started by path whatever argument 0 says.
    command.program = command.wrapped ? command.words.front() : std::string(tool_path());
    return command;
}

// This process's environment with `extra` entries in place of inherited
// ones of the same name: getenv takes the first it finds.
std::vector<std::string> environment_with(const std::vector<std::string>& extra)
{
    std::vector<std::string> words;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
            return x.rfind(name, 0) == 0;
        });
        if (!replaced)
            words.push_back(entry);
    }
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

// `words` as exec takes them, ended by a null pointer; they point into
// `words`, which must outlive them.
std::vector<char*> pointers_to(std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    for (auto& w : words)
        pointers.push_back(w.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The pipes of the child's standard input, output and error: [0] the end
// read from, [1] the end written to.
struct Pipes {
    int in[2];
    int out[2];
    int err[2];
};

Pipes make_pipes(const RunOptions& options)
{
    Pipes pipes{};
    make_pipe(pipes.in);
    make_pipe(pipes.out);
    make_pipe(pipes.err);
    if (options.nonblocking_stdin)
        set_nonblocking(pipes.in[0]);
    if (options.nonblocking_stdout)
        set_nonblocking(pipes.out[1]);
    return pipes;
}

// In the child, between fork and exec: its process group, signals,
// file-size limit, descriptors, umask and folder, then the exec. Only
// calls that are safe in the child of a threaded process (everything
// else was made before the fork); a step that fails ends it with a status
// of its own (124 to 127).
[[noreturn]] void become_the_tool(const Command& command, char* const* argv, char* const* envp,
                                  const Pipes& pipes, const RunOptions& options)
{
    // A group of its own, for the time limit to end all of it at once.
    if (options.time_limit.count() > 0)
        ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    const rlimit fsize{options.file_size_limit, options.file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0)
        ::_exit(125);
    if (options.stdin_data) {
        ::dup2(pipes.in[0], 0);
    } else {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
    }
    ::dup2(pipes.out[1], 1);
    ::dup2(pipes.err[1], 2);
    for (const auto& inherited : options.fds) {
        const int opened = ::open(inherited.path.c_str(), inherited.flags);
        if (opened < 0)
            ::_exit(124);
        if (opened != inherited.fd) {
            ::dup2(opened, inherited.fd);
            ::close(opened);
        }
    }
    ::umask(options.umask);
    if (::chdir(options.cwd.c_str()) != 0)
        ::_exit(126);
    if (command.wrapped)
        ::execvpe(command.program.c_str(), argv, envp);
    else
        ::execve(command.program.c_str(), argv, envp);
    ::_exit(127);
}

// Kills the run's process group (SIGKILL) once it has lasted `limit`,
// unless stopped first; a zero limit never kills. The child must not be
// collected before stop(), so that the group it kills is still the run's.
class TimeLimit {
public:
    TimeLimit(pid_t pid, std::chrono::milliseconds limit)
    {
        if (limit.count() <= 0)
            return;
        ::setpgid(pid, pid);  // the child sets it too: whichever comes first
        thread_ = std::thread([this, pid, limit] {
            std::unique_lock<std::mutex> held(lock_);
            if (!stop_signal_.wait_for(held, limit, [this] { return stopped_; })) {
                timed_out_ = true;
                ::kill(-pid, SIGKILL);
            }
        });
    }
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

    // Ends the wait; true if the limit was reached and the run killed.
    bool stop()
    {
        if (!thread_.joinable())
            return false;
        {
            std::lock_guard<std::mutex> held(lock_);
            stopped_ = true;
        }
        stop_signal_.notify_one();
        thread_.join();
        return timed_out_;
    }

private:
    std::mutex lock_;
    std::condition_variable stop_signal_;
    bool stopped_ = false;
    bool timed_out_ = false;
    std::thread thread_;
};

// Feeds the child's standard input, calls while_running, and reads its
// standard output and error to their ends; returns once all are done.
void collect(pid_t pid, const Pipes& pipes, const RunOptions& options, RunResult& result)
{
    std::thread writer;
    if (options.stdin_data)
        writer = std::thread(feed, pipes.in[1], *options.stdin_data, options.feed_piece,
                             options.feed_pause);
    else
        ::close(pipes.in[1]);
    std::thread acting;
    if (options.while_running)
        acting = std::thread(options.while_running, pid);
    std::thread err_reader([&] { result.err = drain(pipes.err[0]); });
    result.out = drain(pipes.out[0], options.drain_piece, options.drain_pause);
    err_reader.join();
    if (writer.joinable())
        writer.join();
    if (acting.joinable())
        acting.join();
}

// Collects the child: its exit status, or the signal that ended it.
void wait_for(pid_t pid, RunResult& result)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else {
        result.status = -1;
        result.signal = WTERMSIG(status);
    }
}

}  // namespace

RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options)
{
    Command command = command_for(args, options);
    std::vector<std::string> env = environment_with(options.env);
    const std::vector<char*> argv = pointers_to(command.words);
    const std::vector<char*> envp = pointers_to(env);
    const Pipes pipes = make_pipes(options);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        become_the_tool(command, argv.data(), envp.data(), pipes, options);
    ::close(pipes.in[0]);
    ::close(pipes.out[1]);
    ::close(pipes.err[1]);

    RunResult result;
    TimeLimit limit(pid, options.time_limit);
    collect(pid, pipes, options, result);
    result.timed_out = limit.stop();
    wait_for(pid, result);
    return result;
}

bool running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    const auto name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

char state_of(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const std::size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

Scratch::Scratch()
{
    const char* base = std::getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/keyveil-test-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

Scratch::~Scratch()
{
    std::error_code ignored;
    // Tests may leave folders without write permission behind.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> Scratch::names() const
{
    std::vector<std::string> all;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
        all.push_back(entry.path().filename().string());
    std::sort(all.begin(), all.end());
    return all;
}

}  // namespace keyveil_test
