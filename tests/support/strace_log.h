// Reading what the tool did from an strace log: its calls in order, and
// the numbers that strace's and the fault preload's counts give them.
#pragma once

#include "tool_runner.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keyveil_test {

// One call of an strace -f log.
struct TracedCall {
    std::string pid;  // the thread that made it
    std::string name;
    std::string args;    // as strace shows them, without the parentheses
    std::string result;  // what follows " = "
};

// The calls of an strace -f log in the order they were made; a call that
// another thread's line cut in two is put together again.
std::vector<TracedCall> traced_calls(const std::string& log);

// Runs the tool with `args` in `dir` under strace, tracing `calls`; returns
// what it did, or nothing if the run did not succeed.
std::vector<TracedCall> probe(const Scratch& dir, const std::vector<std::string>& args,
                              const std::string& calls);

// The first call from `from` on that `matches`, if any.
std::optional<std::size_t> find_call(const std::vector<TracedCall>& calls, std::size_t from,
                                     const std::function<bool(const TracedCall&)>& matches);

// Where the tool opened `path`, and the descriptor it got.
std::optional<std::pair<std::size_t, std::string>> opened(const std::vector<TracedCall>& calls,
                                                          const std::string& path);

bool on_descriptor(const TracedCall& call, const std::string& fd);

// strace counts the calls it injects into for each thread and each system
// call, the dynamic loader's among them: the number `when=` needs to reach
// calls[i].
int strace_ordinal(const std::vector<TracedCall>& calls, std::size_t i);

// The fault preload counts the tool's own calls of a function in all its
// threads (the loader's do not go through libc): the number of the call
// calls[i] made after calls[from].
int preload_ordinal(const std::vector<TracedCall>& calls, std::size_t from, std::size_t i);

}  // namespace keyveil_test
