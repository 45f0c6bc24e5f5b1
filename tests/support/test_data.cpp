/*
 * Moves whole files between disk and strings, makes repeatable input, and works out the output to
 * expect from it. The comparison takes optionals, so what read_file returns can be passed straight
 * in, a missing file included.
 */
#include "test_data.h"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace keyveil_test {

std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // A failing read throws from inside the stream buffer; so does a /proc
    // file of a thread that ends between the open and the read (ESRCH),
    // which the meddling tests poll while the tool's threads come and go.
    try {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed stream stays failed, so this one check covers the open, the write and the bytes
    // still buffered.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

std::string noise(std::size_t n, unsigned seed)
{
    // The standard fixes this generator's sequence: the same seed gives the same bytes on every
    // run, and a shorter string is the beginning of a longer one.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

std::string xor_reference(const std::string& data, const std::string& key, std::size_t start)
{
    std::string out = data;
    // With start 5 and a key of 3 bytes, the first byte takes key[2] and the next key[0]. The key
    // may be empty only if the data is, since the remainder divides by its size.
    for (std::size_t j = 0; j < out.size(); ++j)
        out[j] = static_cast<char>(out[j] ^ key[(start + j) % key.size()]);
    return out;
}

::testing::AssertionResult same_bytes(const std::optional<std::string>& actual,
                                      const std::optional<std::string>& expected)
{
    if (!actual || !expected) {
        if (!actual && !expected)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << (actual ? "the file exists but should not" : "the file is missing");
    }
    const std::string& a = *actual;
    const std::string& e = *expected;
    if (a == e)
        return ::testing::AssertionSuccess();
    // Where one side is the beginning of the other, this stops at the shorter length: "abc"
    // against "abcd" reports offset 3.
    std::size_t at = 0;
    while (at < a.size() && at < e.size() && a[at] == e[at])
        ++at;
    return ::testing::AssertionFailure() << a.size() << " bytes where " << e.size()
                                         << " were expected; first difference at offset " << at;
}

}  // namespace keyveil_test
