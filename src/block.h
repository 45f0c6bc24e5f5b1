// The page-aligned block the file pass moves data through.
#pragma once

#include "apply_key.h"

#include <cstdlib>
#include <memory>

namespace keyveil {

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
