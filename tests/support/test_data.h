// Test data: files in and out, and the byte rule computed the slow way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace keyveil_test {

// The whole file, or nothing if it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Creates or truncates `path` and writes `bytes`; throws on failure.
void write_file(const std::string& path, const std::string& bytes);
// Deterministic bytes that look random.
std::string noise(std::size_t n, unsigned seed = 1);
// The byte rule, one byte at a time: data[j] ^ key[(start + j) % k].
std::string xor_reference(const std::string& data, const std::string& key, std::size_t start = 0);

// Compares file contents without printing megabytes on a mismatch: says
// which side is missing, the sizes, and the first byte that differs.
::testing::AssertionResult same_bytes(const std::optional<std::string>& actual,
                                      const std::optional<std::string>& expected);

}  // namespace keyveil_test
