// A sparse IN a little over 4 GiB: every 32-bit boundary of sizes and key
// positions is crossed. Labelled "large" so it can be run on its own.

#include "tool_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

using namespace keyveil_test;

// 4294967299 bytes. A size cut to 32 bits would come out as 3.
constexpr std::uint64_t kSize = (std::uint64_t{1} << 32) + 3;

// Reads up to `n` bytes at `at` without moving the descriptor's offset. A failed read gives an
// empty string and a short one a shorter string, so callers must check the size.
std::string pread_window(int fd, std::uint64_t at, std::size_t n)
{
    std::string s(n, '\0');
    const ssize_t got = ::pread(fd, s.data(), n, static_cast<off_t>(at));
    s.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return s;
}

TEST(LargeFile, PastEveryThirtyTwoBitBoundary)
{
    Scratch dir;
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
    const std::uint64_t free_bytes = std::uint64_t{fs.f_bavail} * fs.f_frsize;
    // Only OUT needs the full size on disk, as IN is mostly holes.
    if (free_bytes < kSize + (std::uint64_t{1} << 30))
        GTEST_SKIP() << "needs 5 GiB free under " << dir.path() << " for OUT, has "
                     << (free_bytes >> 20) << " MiB";

    // Noise where the boundaries fall, zeros (holes) elsewhere.
    const std::string in_path = dir / "in";
    const int in = ::open(in_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(in, 0);
    // Sets the full length first, so whatever the writes below leave untouched reads as zeros.
    ASSERT_EQ(::ftruncate(in, static_cast<off_t>(kSize)), 0);
    const std::uint64_t boundaries[] = {0, std::uint64_t{1} << 31, std::uint64_t{1} << 32,
                                        kSize - 16};
    for (std::uint64_t at : boundaries) {
        // Starts 4096 bytes before the boundary, or at 0. The length is capped at the end of the
        // file so that IN never grows: for `kSize - 16` it is 4112 bytes, not 8192.
        const std::uint64_t start = at < 4096 ? 0 : at - 4096;
        const std::string bytes =
            noise(static_cast<std::size_t>(std::min<std::uint64_t>(8192, kSize - start)),
                  static_cast<unsigned>(at >> 20));
        ASSERT_EQ(::pwrite(in, bytes.data(), bytes.size(), static_cast<off_t>(start)),
                  static_cast<ssize_t>(bytes.size()));
    }
    ASSERT_EQ(::close(in), 0);

    // The length must not divide 2^32. Here 2^32 mod 7 is 4, so a key position that wrapped to 0
    // there would pick the wrong byte and show up below.
    const std::string key = "7-bytes";
    const auto started = std::chrono::steady_clock::now();
    RunOptions options;
    options.file_size_limit = kSize + (std::uint64_t{1} << 20);
    const RunResult r = run_tool({in_path, dir / "out", key}, options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "4 GiB + 3 bytes transformed in " << seconds << " s\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    struct stat st {};
    ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kSize);

    const int in_fd = ::open(in_path.c_str(), O_RDONLY);
    const int out_fd = ::open((dir / "out").c_str(), O_RDONLY);
    ASSERT_GE(in_fd, 0);
    ASSERT_GE(out_fd, 0);
    for (std::uint64_t at : boundaries) {
        SCOPED_TRACE(at);
        const std::uint64_t start = at < 64 ? 0 : at - 64;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(128, kSize - start));
        const std::string plain = pread_window(in_fd, start, n);
        // Without this, two failed reads could compare equal as empty strings.
        ASSERT_EQ(plain.size(), n);
        // The key phase comes from the absolute offset: at 2^32 the window starts 64 bytes
        // earlier, at key byte 3.
        EXPECT_TRUE(
            same_bytes(pread_window(out_fd, start, n),
                       xor_reference(plain, key, static_cast<std::size_t>(start % key.size()))));
    }
    ::close(in_fd);
    ::close(out_fd);
}

}  // namespace
