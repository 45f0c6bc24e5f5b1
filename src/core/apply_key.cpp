#include "apply_key.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>    // std::align
#include <string.h>  // explicit_bzero

namespace keyveil {

namespace {

// Kept apart, with both pointers restrict-qualified, so the compiler knows
// the bytes cannot alias each other and vectorises the loop (SSE2 on any
// x86-64, NEON on arm64). On x86-64 an AVX2 clone, picked at run time where
// the processor has it, moves twice the bytes per instruction of the SSE2
// baseline (docs/performance.md). Other architectures, and clang before
// 14, have no such attribute.
#if defined(__x86_64__) && __has_attribute(target_clones)
__attribute__((target_clones("avx2", "default")))
#endif
void xor_into(unsigned char* __restrict data, const unsigned char* __restrict pad,
              std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i)
        data[i] ^= pad[i];
}

// A cache-line-aligned pattern meets a page-aligned block at the same
// alignment, so a run from key position 0 loads whole lines.
constexpr std::size_t kPatternAlign = 64;

}  // namespace

Key::Key(std::span<const unsigned char> key, std::size_t span) noexcept
    : length_(key.size()), span_(std::max<std::size_t>(span, 1)), storage_(nullptr),
      pattern_(nullptr)
{
    const std::size_t size = span_ + length_;
    std::size_t room = size + kPatternAlign;
    storage_ = std::malloc(room);
    if (storage_ == nullptr)
        return;
    void* aligned = storage_;
    pattern_ = static_cast<unsigned char*>(std::align(kPatternAlign, size, aligned, room));
    // Doubling copies fill the pattern in O(log) memcpy calls.
    std::memcpy(pattern_, key.data(), length_);
    std::size_t filled = length_;
    while (filled < size) {
        const std::size_t chunk = std::min(filled, size - filled);
        std::memcpy(pattern_ + filled, pattern_, chunk);
        filled += chunk;
    }
}

Key::~Key()
{
    if (pattern_ == nullptr)
        return;
    explicit_bzero(pattern_, span_ + length_);
    std::free(storage_);
}

std::size_t apply_key(unsigned char* data, std::size_t n, const Key& key,
                      std::size_t position) noexcept
{
    // pattern_[position + i] == key byte (position + i) mod length for every
    // i < span, since position < length and the pattern is span + length long.
    while (n > 0) {
        const std::size_t run = std::min(n, key.span_);
        xor_into(data, key.pattern_ + position, run);
        position = (position + run) % key.length_;
        data += run;
        n -= run;
    }
    return position;
}

}  // namespace keyveil
