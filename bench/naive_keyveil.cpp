// The whole-file design, for comparison only: one buffer the size of the
// file, one stdio read and one write, and a modulo per byte.

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 1;
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr)
        return 1;
    std::fseek(in, 0, SEEK_END);
    const long size = std::ftell(in);
    std::fseek(in, 0, SEEK_SET);
    auto* data = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size)));
    if (data == nullptr)
        return 1;
    const auto n = static_cast<std::size_t>(size);
    if (std::fread(data, 1, n, in) != n)
        return 1;
    std::fclose(in);
    const char* key = argv[3];
    const std::size_t k = std::strlen(key);
    std::size_t index = 0;
    for (std::size_t j = 0; j < n; ++j) {
        data[j] = static_cast<unsigned char>(data[j] ^ static_cast<unsigned char>(key[index]));
        index = (index + 1) % k;
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr || std::fwrite(data, 1, n, out) != n || std::fclose(out) != 0)
        return 1;
    return 0;
}
