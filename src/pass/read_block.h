// Reading one block of a regular IN and applying the key to it: the step
// that every pass and the undo of an overwrite share.
#pragma once

#include "apply_key.h"
#include "fd_io.h"
#include "page_cache.h"

#include <cstddef>
#include <cstdint>

namespace keyveil {

// Reads up to n bytes of `in` at offset `at` (continuing short reads; fewer
// only at its end or on an error), letting go of the pages the read brings
// into memory through `passing` where given (page_cache.h), and applies the key to what
// came as the bytes `key_at` bytes after the run's first byte meet it.
Transfer read_veiled(int in, unsigned char* data, std::size_t n, std::uint64_t at,
                     PassingReads* passing, const Key& key, std::uint64_t key_at) noexcept;

}  // namespace keyveil
