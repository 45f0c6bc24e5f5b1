// The repeating-key XOR transform: pure computation, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace keyveil {

// How many bytes one XOR run covers without recomputing the key position.
// Small enough that the pattern stays in the first-level cache beside the
// block, and that filling it costs nothing a run on a small file would
// notice; a block takes a few runs.
inline constexpr std::size_t kPatternSpan = 16 * 1024;

// A key expanded once into a repeating pattern, so that a run of data can be
// XORed against a straight slice of it: no division and no branch per byte.
// The pattern holds its own copy of the key bytes and wipes them on
// destruction, so the caller may wipe the original as soon as this exists.
// It is plain malloc'd memory and nothing here throws: the tool itself links
// nothing but libc.
class Key {
public:
    // `key` must not be empty (the position modulo its length would be
    // undefined). `span` is the longest run one slice serves; longer data is
    // handled in several slices. If the pattern (span + key length bytes)
    // cannot be allocated, ok() is false and the Key must not be used.
    explicit Key(std::span<const unsigned char> key, std::size_t span = kPatternSpan) noexcept;
    ~Key();

    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    bool ok() const noexcept { return pattern_ != nullptr; }
    // Key length in bytes (at least 1).
    std::size_t size() const noexcept { return length_; }
    // The key position that the byte `offset` bytes after the start of a
    // run meets: what apply_key takes to go on from there.
    std::size_t position(std::uint64_t offset) const noexcept
    {
        return static_cast<std::size_t>(offset % length_);
    }

private:
    friend std::size_t apply_key(unsigned char* data, std::size_t n, const Key& key,
                                 std::size_t position) noexcept;

    std::size_t length_;
    std::size_t span_;
    void* storage_;           // owned: the pattern plus room to align it
    unsigned char* pattern_;  // key repeated, span + length bytes, 64-byte aligned, in storage_
};

// XORs data[0..n) in place with the repeating key, as if data[0] stood at
// key position `position` (0 <= position < key.size()): data[i] meets key
// byte (position + i) mod key.size(). Returns the key position for the byte
// after the last one, so consecutive calls continue the key seamlessly; the
// first call of a run passes 0. Applying the same call twice restores data.
std::size_t apply_key(unsigned char* data, std::size_t n, const Key& key,
                      std::size_t position) noexcept;

}  // namespace keyveil
