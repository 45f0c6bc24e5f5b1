// Runs the keyveil binary as a user would and collects what it did.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "block.h"  // kBlockSize: tests size their files in the tool's blocks
#include "test_data.h"

namespace keyveil_test {

struct RunOptions {
    std::string cwd = ".";                  // where the tool runs
    std::optional<std::string> argv0;       // argument 0 (behind a wrapper: what it starts); the binary if unset
    bool no_argv = false;                   // start it with an empty argument vector
    std::optional<std::string> stdin_data;  // fed through a pipe; else /dev/null
    std::vector<std::string> prefix;        // a wrapper command (setpriv, strace, ...)
    std::vector<std::string> env;           // extra NAME=value entries
    mode_t umask = 022;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
};

// The binary under test.
const char* tool_path();

// True where the tool runs under an emulator (a cross build under
// qemu-user): run_tool starts it through the emulator, which cannot start
// it with an empty argument vector, and its command line in /proc is the
// emulator's.
bool emulated();

// Status 1, exactly `message` on standard error, nothing on standard output.
void expect_failure(const RunResult& r, const std::string& message);

// Runs the tool (behind `prefix`, if any) with `args` after argument 0.
RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options = {});

// A fresh folder, removed with everything in it when the object goes.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Names in the folder, sorted.
    std::vector<std::string> names() const;

private:
    std::string path_;
};

}  // namespace keyveil_test
