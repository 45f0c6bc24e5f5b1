/*
 * Makes test files and judges what a run left behind. make_sparse() returns the content it wrote,
 * which a caller can later hand to expect_in_place_end() as the old bytes. The expected results
 * come from xor_reference(), computed apart from the run.
 */
#include "file_checks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyveil_test {

bool is_prefix(const std::string& part, const std::string& whole)
{
    // The size test comes first; an empty part is a prefix of anything.
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

void expect_out_prefix(const Scratch& dir, const std::string& data, const std::string& key,
                       bool absent)
{
    const auto out = read_file(dir / "out");
    if (absent) {
        EXPECT_FALSE(out) << "OUT must not be created";
        return;
    }
    // Fatal, since the next check dereferences out.
    ASSERT_TRUE(out) << "OUT must exist";
    EXPECT_TRUE(is_prefix(*out, xor_reference(data, key)))
        << "OUT holds " << out->size() << " bytes that are not the start of the result";
}

void expect_in_place_end(const RunResult& r, const Scratch& dir, const std::string& bytes,
                         const std::string& key, bool finished, int sig)
{
    if (finished)
        expect_success(r);
    else
        expect_killed_by(r, sig);
    // A killed run must leave the old bytes, not a half-transformed file.
    EXPECT_TRUE(same_bytes(read_file(dir / "file"), finished ? xor_reference(bytes, key) : bytes));
}

// Each offset plus 4096 must stay within size, or the string and the file grow past it.
std::string make_sparse(const std::string& path, std::size_t size,
                        const std::vector<std::size_t>& at)
{
    std::string bytes(size, '\0');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (std::size_t offset : at) {
        // The seed is the offset's 4 KiB index, so 8192 gives seed 2 and each piece can be
        // reproduced.
        const std::string piece = noise(4096, static_cast<unsigned>(offset >> 12));
        bytes.replace(offset, piece.size(), piece);
        EXPECT_EQ(::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(piece.size()));
    }
    ::close(fd);
    return bytes;
}

long long blocks_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<long long>(st.st_blocks);
}

long long one_block_of(const std::string& path)
{
    struct stat st {};
    // A block size of 4096 gives 8; a failed stat gives 0 without failing the test.
    return ::stat(path.c_str(), &st) == 0 ? st.st_blksize / 512 : 0;
}

}  // namespace keyveil_test
