// Reading one block of a regular IN and applying the key to it: the step
// that every pass and the undo of an overwrite share.
#pragma once

#include "apply_key.h"
#include "cache_neutral_reader.h"
#include "fd_io.h"

#include <cstddef>
#include <cstdint>

namespace keyveil {

// A block of IN as read, with the key applied.
struct ReadBlock {
    const unsigned char* data = nullptr;
    std::size_t count = 0;  // 0 at the end of IN
    bool failed = false;
};

// Reads up to n bytes of `in` at offset `at` into `data` (continuing short
// reads; fewer only at its end or on an error), letting go of the pages the
// read brings into memory through `cache_neutral` where given (cache_neutral_reader.h), and
// applies the key to what came as the bytes `key_at` bytes after the run's
// first byte meet it.
inline ReadBlock read_with_key(int in, unsigned char* data, std::size_t n, std::uint64_t at,
                               CacheNeutralReader* cache_neutral, const Key& key,
                               std::uint64_t key_at) noexcept
{
    const Transfer got =
        cache_neutral ? cache_neutral->read(data, n, at) : pread_full(in, data, n, at);
    apply_key(data, got.count, key, key.position(key_at));
    return {data, got.count, got.failed};
}

}  // namespace keyveil
