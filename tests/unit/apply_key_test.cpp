// The transform against the byte rule, computed one byte at a time.

#include "apply_key.h"
#include "block.h"
#include "test_data.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using keyveil::apply_key;
using keyveil::kBlockSize;
using keyveil::Key;
using keyveil_test::noise;
using keyveil_test::xor_reference;
using namespace std::string_literals;

// Chosen for const strings and temporaries; a string that can be changed gets the pointer overload
// below. The span owns nothing, so the string has to outlive it.
std::span<const unsigned char> bytes(const std::string& s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Gives a pointer for changing the string in place. The length does not come with it, so callers
// pass that separately.
unsigned char* bytes(std::string& s)
{
    return reinterpret_cast<unsigned char*>(s.data());
}

// Applies the key over `data` in consecutive calls of the given sizes (the
// last piece takes the rest) and checks the returned key positions.
std::string apply_in_pieces(std::string data, const Key& key, const std::vector<std::size_t>& cuts)
{
    // Two counters, because they part ways: this one runs on through the data, while the key
    // position wraps at the key's length.
    std::size_t done = 0;
    std::size_t position = 0;
    for (std::size_t cut : cuts) {
        // A cut larger than what is left is shortened, so callers may list sizes that overshoot.
        // With 5 bytes and a cut of 8, the call takes 5 and the closing one takes none.
        const std::size_t n = std::min(cut, data.size() - done);
        const std::size_t next = apply_key(bytes(data) + done, n, key, position);
        // The position handed back is what lets the next call go on mid-key. With a 3-byte key,
        // starting at 2 and taking 5 bytes, it is (2 + 5) % 3 = 1.
        EXPECT_EQ(next, (position + n) % key.size());
        position = next;
        done += n;
    }
    // With no cuts at all this is the whole transform in one call; after cuts that used everything
    // up it is a call of length zero, which must do no harm.
    apply_key(bytes(data) + done, data.size() - done, key, position);
    return data;
}

struct EdgeCase {
    const char* name;
    std::string data;
    std::string key;
    std::string expected;
};

TEST(ApplyKey, EdgeCases)
{
    // The s suffix keeps the length of a literal, so zero bytes inside it count; without it the
    // string would end at the first one. In the five-byte case the last byte meets key byte 4 % 2
    // = 0, and 0x50 ^ 0x01 = 0x51.
    const std::vector<EdgeCase> cases = {
        {"empty data", "", "key", ""},
        {"one byte meets the first key byte", "\x0f"s, "\xf0\x01"s, "\xff"s},
        {"one-byte key meets every byte", "\x00\x01\x02\xff"s, "\x5a"s, "\x5a\x5b\x58\xa5"s},
        {"key longer than data uses its first bytes", "\x00\x00"s, "\x01\x02\x03\x04"s,
         "\x01\x02"s},
        {"three-byte key over seven bytes", std::string(7, '\0'), "\x01\x02\x03"s,
         "\x01\x02\x03\x01\x02\x03\x01"s},
        {"last byte transformed", "\x10\x20\x30\x40\x50"s, "\x01\x02"s, "\x11\x22\x31\x42\x51"s},
        {"non-ASCII key bytes taken raw", "AB"s, "\xc3\xa9"s, "\x82\xeb"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Key key(bytes(c.key));
        std::string data = c.data;
        // Seven bytes under a three-byte key end at position 1, and empty data stays at 0.
        EXPECT_EQ(apply_key(bytes(data), data.size(), key, 0), data.size() % c.key.size());
        EXPECT_EQ(data, c.expected);
        // Also holds the reference itself to the values written out by hand, since the split tests
        // below have nothing else to compare with.
        EXPECT_EQ(data, xor_reference(c.data, c.key));
    }
}

TEST(ApplyKey, TwiceRestoresEveryByte)
{
    for (std::size_t k : {1u, 3u, 64u, 4096u}) {
        SCOPED_TRACE(k);
        const std::string original = noise(kBlockSize * 2 + 17, 7);
        const Key key(bytes(noise(k, 3)));
        std::string data = original;
        apply_key(bytes(data), data.size(), key, 0);
        // A transform that did nothing would pass the round trip, so the first pass has to be seen
        // to change something.
        EXPECT_NE(data, original);
        // Starts at position 0 again: the same bytes come back only if each one meets the same key
        // byte as before.
        apply_key(bytes(data), data.size(), key, 0);
        EXPECT_EQ(data, original);
    }
}

std::vector<std::size_t> key_lengths()
{
    std::vector<std::size_t> all;
    // Up to 300 without a gap, so lengths just below, at and just above the powers of two up to
    // 256 are all among them.
    for (std::size_t k = 1; k <= 300; ++k)
        all.push_back(k);
    all.push_back(4096);
    all.push_back(131071);  // the longest argument Linux passes
    return all;
}

// Short data around the vector widths: every cut into two calls, and every
// even piece size, for every key length, also with slices shorter than the
// data so that one call takes several of them.
TEST(ApplyKeySplits, ShortDataEveryCut)
{
    const std::vector<std::size_t> lengths = {0,  1,  2,  7,  8,  15, 16, 17,
                                              31, 32, 33, 63, 64, 65, 100};
    // The second argument of Key sets the slice length. At 1, 7 and 32 a longer piece of data
    // cannot be served from a single slice.
    for (std::size_t span : {kBlockSize, std::size_t{1}, std::size_t{7}, std::size_t{32}}) {
        for (std::size_t k : key_lengths()) {
            const std::string key_bytes = noise(k, static_cast<unsigned>(k));
            const Key key(bytes(key_bytes), span);
            for (std::size_t n : lengths) {
                // Data seeds run from 1000 to 1100 and so never equal a key's seed, which is its
                // length.
                const std::string data = noise(n, static_cast<unsigned>(n + 1000));
                const std::string expected = xor_reference(data, key_bytes);
                // Both ends are included: a cut of 0 puts an empty call first, a cut of n puts one
                // last, and empty data still gets its one round.
                for (std::size_t cut = 0; cut <= n; ++cut)
                    ASSERT_EQ(apply_in_pieces(data, key, {cut}), expected)
                        << "span " << span << " key " << k << " length " << n << " cut " << cut;
                // Starts at 1 because n is divided by it. With n = 100 and pieces of 7 there are
                // 14 equal calls, and the last call takes the remaining 2 bytes.
                for (std::size_t piece = 1; piece <= n; ++piece)
                    ASSERT_EQ(
                        apply_in_pieces(data, key, std::vector<std::size_t>(n / piece, piece)),
                        expected)
                        << "span " << span << " key " << k << " length " << n << " piece " << piece;
            }
        }
    }
}

// Data around the block size, cut where a block, a vector or the key ends,
// and into random pieces.
TEST(ApplyKeySplits, BlockSizedData)
{
    const std::vector<std::size_t> keys = {1,   2,   3,   7,    16,   31,    64,
                                           255, 256, 257, 1000, 4096, 131071};
    const std::vector<std::size_t> lengths = {kBlockSize - 1, kBlockSize, kBlockSize + 1,
                                              3 * kBlockSize + 5};
    // The seed is fixed and the engine's sequence is set by the standard, so a failing split comes
    // back on the next run.
    std::mt19937 gen(42);
    for (std::size_t k : keys) {
        const std::string key_bytes = noise(k, static_cast<unsigned>(k));
        const Key key(bytes(key_bytes));
        for (std::size_t n : lengths) {
            const std::string data = noise(n, static_cast<unsigned>(n));
            const std::string expected = xor_reference(data, key_bytes);
            // The empty list means one call for everything. For a one-byte key, k - 1 is 0 and
            // gives an empty first call, and two whole blocks overshoot the shorter lengths, where
            // apply_in_pieces shortens them.
            std::vector<std::vector<std::size_t>> splits = {{},
                                                            {1},
                                                            {15},
                                                            {16},
                                                            {17},
                                                            {k - 1},
                                                            {k},
                                                            {k + 1},
                                                            {kBlockSize - 1},
                                                            {kBlockSize},
                                                            {kBlockSize + 1},
                                                            {kBlockSize, kBlockSize}};
            for (int r = 0; r < 4; ++r) {
                std::vector<std::size_t> pieces;
                // Draws until the pieces cover the data. The last one may reach past the end, and
                // a draw of 0 is kept as an empty call in the middle of the pass.
                for (std::size_t sum = 0; sum < n;) {
                    pieces.push_back(gen() % (2 * kBlockSize));
                    sum += pieces.back();
                }
                splits.push_back(pieces);
            }
            // A split without cuts has no first piece to print, so the message gives the full
            // length for it.
            for (const auto& split : splits)
                ASSERT_EQ(apply_in_pieces(data, key, split), expected)
                    << "key " << k << " length " << n << " first piece "
                    << (split.empty() ? n : split.front());
        }
    }
}

}  // namespace
