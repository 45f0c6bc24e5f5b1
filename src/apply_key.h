// The repeating-key XOR transform: pure computation, no I/O.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace keyveil {

// How many bytes one XOR pass covers without recomputing the key position.
// The file pass moves data in blocks of this size.
inline constexpr std::size_t kBlockSize = 256 * 1024;

// A key expanded once into a repeating pattern, so that a run of data can be
// XORed against a straight slice of it: no division and no branch per byte.
// The pattern holds its own copy of the key bytes and wipes them on
// destruction, so the caller may wipe the original as soon as this exists.
class Key {
public:
    // `key` must not be empty (the position modulo its length would be
    // undefined). `span` is the longest run one slice serves; longer data is
    // handled in several slices. Throws std::bad_alloc if the pattern
    // (span + key length bytes) cannot be allocated.
    explicit Key(std::span<const unsigned char> key, std::size_t span = kBlockSize);
    ~Key();

    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // Key length in bytes (at least 1).
    std::size_t size() const noexcept { return length_; }

private:
    friend std::size_t apply_key(unsigned char* data, std::size_t n, const Key& key,
                                 std::size_t position) noexcept;

    std::size_t length_;
    std::size_t span_;
    std::vector<unsigned char> storage_;  // holds the pattern, plus room to align it
    unsigned char* pattern_;              // key repeated, span + length bytes, 64-byte aligned
};

// XORs data[0..n) in place with the repeating key, as if data[0] stood at
// key position `position` (0 <= position < key.size()): data[i] meets key
// byte (position + i) mod key.size(). Returns the key position for the byte
// after the last one, so consecutive calls continue the key seamlessly; the
// first call of a run passes 0. Applying the same call twice restores data.
std::size_t apply_key(unsigned char* data, std::size_t n, const Key& key,
                      std::size_t position) noexcept;

}  // namespace keyveil
