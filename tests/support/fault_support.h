// What the fault tests need from the machine: libfiu with the tests' own
// preload, strace, a private tmpfs, several cores, and a word on why a
// group must skip.
#pragma once

#include "tool_runner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keyveil_test {

// A sanitized build's leak check cannot run under ptrace (strace).
extern const std::string kNoLeakCheck;

bool have_program(const std::string& name);

// Skips each test, with the reason, where strace is missing.
class NeedsStrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_program("strace"))
            GTEST_SKIP() << "strace is missing";
    }
};

// The LD_PRELOAD value that loads the tests' own preload (support/nth_fault.c)
// on libfiu's POSIX preload, or nothing if either is missing.
std::optional<std::string> fault_preload();

// Options that run the tool in `dir` with KEYVEIL_FAULTS set to `faults`.
RunOptions with_faults(const std::string& faults, const Scratch& dir);

// The strace command line that injects `inject` into `call`; strace injects
// only into the calls it traces.
std::vector<std::string> strace_words(const std::string& call, const std::string& inject);

// Why a private tmpfs cannot be mounted here (not root, no unshare, or the
// words of whatever refused: in a container, unshare itself often does), or
// nothing if it can.
std::optional<std::string> no_private_tmpfs();

// True where this process may run on two cores or more: a large file's
// pass is then shared between threads.
bool several_cores();

}  // namespace keyveil_test
