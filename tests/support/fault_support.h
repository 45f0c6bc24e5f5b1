// What the fault tests need from the machine: libfiu with the tests' own
// preload, strace, and a word on why a group must skip.
#pragma once

#include "tool_runner.h"

#include "block.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keyveil_test {

// The file the fault tests count calls over: five blocks of data, the last
// one short. Counted across read and pread (and write and pwrite): writes
// 1-5 carry data. Into a distinct OUT, read 1 brings the first block
// (before OUT is opened), reads 2-5 the later ones, read 6 finds the fifth
// ends short, read 7 the end. In place the first block is read again (a
// pread) once the run has its turn on the file, so every later read counts
// one more.
inline constexpr std::size_t kFiveBlocks = 4 * keyveil::kBlockSize + 1000;

// The call, counted from 1, that carries the block at byte `at` of a pass
// that moves one kBlockSize block a call, in order from byte 0: the Nth
// write of a distinct OUT, for the fault and hold preloads' counts.
inline std::size_t call_carrying(std::uint64_t at)
{
    return static_cast<std::size_t>(at / keyveil::kBlockSize) + 1;
}

// A sanitized build's leak check cannot run under ptrace (strace).
extern const std::string kNoLeakCheck;

bool have_program(const std::string& name);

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

}  // namespace keyveil_test
