// libFuzzer target: apply_key over random data, keys, slice lengths and
// splits into consecutive calls, against the byte rule computed one byte at
// a time.

#include "apply_key.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    FuzzedDataProvider in(bytes, size);
    const auto key_length = in.ConsumeIntegralInRange<std::size_t>(1, 600);
    std::vector<unsigned char> key = in.ConsumeBytes<unsigned char>(key_length);
    if (key.empty())
        return 0;
    // Short slices make one call cross several of them; the default is the
    // one the tool uses.
    const std::size_t span =
        in.ConsumeBool() ? keyveil::kPatternSpan : in.ConsumeIntegralInRange<std::size_t>(1, 700);
    const auto piece_count = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    std::vector<std::size_t> pieces;
    for (std::size_t i = 0; i < piece_count; ++i)
        pieces.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 2000));
    // Repeating the tail lets small inputs reach past a block.
    const auto repeat = in.ConsumeIntegralInRange<std::size_t>(1, 3);
    const std::vector<unsigned char> tail = in.ConsumeRemainingBytes<unsigned char>();
    std::vector<unsigned char> data;
    for (std::size_t r = 0; r < repeat; ++r)
        data.insert(data.end(), tail.begin(), tail.end());

    std::vector<unsigned char> expected = data;
    for (std::size_t j = 0; j < expected.size(); ++j)
        expected[j] ^= key[j % key.size()];

    const keyveil::Key pattern(key, span);
    std::size_t done = 0;
    std::size_t position = 0;
    pieces.push_back(data.size());  // the rest
    for (std::size_t piece : pieces) {
        const std::size_t n = std::min(piece, data.size() - done);
        const std::size_t next = keyveil::apply_key(data.data() + done, n, pattern, position);
        if (next != (position + n) % key.size())
            std::abort();
        position = next;
        done += n;
    }
    if (data != expected)
        std::abort();
    return 0;
}
