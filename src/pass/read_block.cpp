#include "read_block.h"

namespace keyveil {

Transfer read_veiled(int in, unsigned char* data, std::size_t n, std::uint64_t at,
                     PassingReads* passing, const Key& key, std::uint64_t key_at) noexcept
{
    const Transfer got = passing ? passing->read(data, n, at) : pread_full(in, data, n, at);
    apply_key(data, got.count, key, key.position(key_at));
    return got;
}

}  // namespace keyveil
