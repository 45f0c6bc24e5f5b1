// The page-aligned block the file pass moves data through.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace keyveil {

// The file pass moves data in blocks of this size: one read and one write
// call each, as large as dd's usual 1 MiB, so that a single stream pays no
// more calls than a plain copy does.
inline constexpr std::size_t kBlockSize = 1024 * 1024;

struct FreeBlock {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
};
using Block = std::unique_ptr<unsigned char, FreeBlock>;

// One kBlockSize buffer, page-aligned: an unaligned buffer makes every read
// and write markedly slower, since the kernel then copies across page
// boundaries. Null if it cannot be allocated.
inline Block allocate_block() noexcept
{
    void* p = nullptr;
    if (::posix_memalign(&p, 4096, kBlockSize) != 0)
        return nullptr;
    return Block(static_cast<unsigned char*>(p));
}

}  // namespace keyveil
