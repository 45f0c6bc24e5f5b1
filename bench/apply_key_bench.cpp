// Throughput of apply_key over one cache-resident block and over a buffer
// far larger than the caches, beside memcpy of the same bytes and a plain
// byte-at-a-time loop with a modulo per byte.

#include "apply_key.h"
#include "block.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kLarge = std::size_t{256} << 20;

std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v)
        b = static_cast<unsigned char>(gen() % 255 + 1);  // no zero: keys are C strings
    return v;
}

// Page-aligned, as the tool's block is: the alignment of the data against
// the key pattern decides whether loads and stores falsely alias.
struct PageBuffer {
    explicit PageBuffer(std::size_t n)
        : bytes(static_cast<unsigned char*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096)))
    {
        const std::vector<unsigned char> fill = random_bytes(n, 2);
        std::memcpy(bytes, fill.data(), n);
    }
    ~PageBuffer() { std::free(bytes); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    unsigned char* data() const { return bytes; }
    unsigned char* bytes;
};

void finish(benchmark::State& state, std::size_t n)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(n));
}

void run_apply_key(benchmark::State& state, std::size_t n)
{
    const auto k = static_cast<std::size_t>(state.range(0));
    const std::vector<unsigned char> key_bytes = random_bytes(k, 1);
    const keyveil::Key key(key_bytes);
    const PageBuffer data(n);
    std::size_t position = 0;
    for (auto _ : state) {
        position = keyveil::apply_key(data.data(), n, key, position);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    finish(state, n);
}

void run_memcpy(benchmark::State& state, std::size_t n)
{
    const PageBuffer from(n);
    const PageBuffer to(n);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    finish(state, n);
}

// The design without the expanded pattern: one division per byte.
void run_modulo(benchmark::State& state, std::size_t n)
{
    const auto k = static_cast<std::size_t>(state.range(0));
    const std::vector<unsigned char> key = random_bytes(k, 1);
    const PageBuffer data(n);
    unsigned char* bytes = data.data();
    for (auto _ : state) {
        for (std::size_t j = 0; j < n; ++j)
            bytes[j] ^= key[j % k];
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    finish(state, n);
}

void BM_apply_key_block(benchmark::State& s)
{
    run_apply_key(s, keyveil::kBlockSize);
}
void BM_apply_key_large(benchmark::State& s)
{
    run_apply_key(s, kLarge);
}
void BM_memcpy_block(benchmark::State& s)
{
    run_memcpy(s, keyveil::kBlockSize);
}
void BM_memcpy_large(benchmark::State& s)
{
    run_memcpy(s, kLarge);
}
void BM_modulo_block(benchmark::State& s)
{
    run_modulo(s, keyveil::kBlockSize);
}

void key_lengths(benchmark::internal::Benchmark* b)
{
    for (int k : {1, 7, 64, 4096, 100000})
        b->Arg(k);
}

}  // namespace

BENCHMARK(BM_apply_key_block)->Apply(key_lengths);
BENCHMARK(BM_memcpy_block);
BENCHMARK(BM_modulo_block)->Apply(key_lengths);
BENCHMARK(BM_apply_key_large)->Apply(key_lengths);
BENCHMARK(BM_memcpy_large);

BENCHMARK_MAIN();
