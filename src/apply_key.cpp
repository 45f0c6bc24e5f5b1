#include "apply_key.h"

#include <algorithm>
#include <cstring>
#include <string.h>  // explicit_bzero

namespace keyveil {

namespace {

// Kept apart, with both pointers restrict-qualified, so the compiler knows
// the bytes cannot alias each other and vectorises the loop.
void xor_into(unsigned char* __restrict data, const unsigned char* __restrict pad,
              std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i)
        data[i] ^= pad[i];
}

}  // namespace

Key::Key(std::span<const unsigned char> key, std::size_t span)
    : pattern_(std::max<std::size_t>(span, 1) + key.size()),
      length_(key.size()),
      span_(std::max<std::size_t>(span, 1))
{
    // Doubling copies fill the pattern in O(log) memcpy calls.
    std::memcpy(pattern_.data(), key.data(), length_);
    std::size_t filled = length_;
    while (filled < pattern_.size()) {
        const std::size_t chunk = std::min(filled, pattern_.size() - filled);
        std::memcpy(pattern_.data() + filled, pattern_.data(), chunk);
        filled += chunk;
    }
}

Key::~Key()
{
    explicit_bzero(pattern_.data(), pattern_.size());
}

std::size_t apply_key(unsigned char* data, std::size_t n, const Key& key,
                      std::size_t position) noexcept
{
    // pattern_[position + i] == key byte (position + i) mod length for every
    // i < span, since position < length and the pattern is span + length long.
    while (n > 0) {
        const std::size_t run = std::min(n, key.span_);
        xor_into(data, key.pattern_.data() + position, run);
        position = (position + run) % key.length_;
        data += run;
        n -= run;
    }
    return position;
}

}  // namespace keyveil
