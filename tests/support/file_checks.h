// The files the tests that disturb a run make and look at afterwards:
// sparse files, their allocated blocks, and what a cut-short OUT holds.
#pragma once

#include "tool_runner.h"

#include <cstddef>
#include <string>
#include <vector>

namespace keyveil_test {

bool is_prefix(const std::string& part, const std::string& whole);

// Checks a distinct OUT (dir/out) after a failure of a run over `data`
// with `key`: absent when the failure came before it was opened,
// otherwise a prefix of the right bytes.
void expect_out_prefix(const Scratch& dir, const std::string& data, const std::string& key,
                       bool absent);

// Checks a file rewritten in place that held `bytes` (dir/file): where the
// run `finished`, status 0 and the file transformed with `key`; else the
// run ended by `sig` and the file as it was.
void expect_in_place_end(const RunResult& r, const Scratch& dir, const std::string& bytes,
                         const std::string& key, bool finished, int sig);

// A file of `size` bytes holding 4 KiB of noise at each offset of `at` and
// holes elsewhere. Returns its bytes.
std::string make_sparse(const std::string& path, std::size_t size,
                        const std::vector<std::size_t>& at);

// The file's allocated blocks, in st_blocks' 512-byte units.
long long blocks_of(const std::string& path);

// One block of the file's filesystem, in st_blocks' 512-byte units.
long long one_block_of(const std::string& path);

}  // namespace keyveil_test
