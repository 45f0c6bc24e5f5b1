/*
 * Measures and changes what the page cache holds of a file: mmap with mincore tells which pages
 * are there, and posix_fadvise asks for them to be dropped. Dropping and loading are both checked
 * with cached_bytes before success is reported, so a hint the kernel did not follow comes back as
 * false. Nothing is kept between calls; each opens the file afresh.
 */
#include "cold_file.h"

#include "test_data.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace keyveil_test {

namespace {

// Owns one descriptor. A negative one from a failed open may be held and is not closed; copying is
// barred because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::uint64_t> cached_bytes(const std::string& path)
{
    return cached_bytes(path, 0, ~std::uint64_t{0});
}

std::optional<std::uint64_t> cached_bytes(const std::string& path, std::uint64_t from,
                                          std::uint64_t length)
{
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return std::nullopt;
    const auto file_end = static_cast<std::uint64_t>(st.st_size);
    // An empty file must leave here, since mmap refuses a length of zero. It counts as 0 bytes,
    // not as unknown.
    if (from >= file_end)
        return 0;
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED)
        return std::nullopt;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One byte per page, rounded up: 10000 bytes in pages of 4096 need 3 entries.
    std::vector<unsigned char> in_core((size + page - 1) / page);
    const bool told = ::mincore(map, size, in_core.data()) == 0;
    ::munmap(map, size);
    if (!told)
        return std::nullopt;
    // Compared by subtraction because from + length can wrap, as it would for the whole-file
    // call's largest length.
    const std::uint64_t end = length > file_end - from ? file_end : from + length;
    std::uint64_t bytes = 0;
    for (std::uint64_t i = from / page; i < in_core.size() && i * page < end; ++i)
        bytes += (in_core[static_cast<std::size_t>(i)] & 1) != 0 ? page : 0;
    return bytes;
}

bool drop_from_memory(const std::string& path)
{
    {
        const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // Synced first because POSIX_FADV_DONTNEED leaves dirty pages in place; a length of 0
        // reaches to the end of the file.
        if (fd.get() < 0 || ::fdatasync(fd.get()) != 0 ||
            ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED) != 0)
            return false;
    }
    const auto left = cached_bytes(path);
    return left && *left == 0;
}

bool read_into_memory(const std::string& path, std::uint64_t from, std::uint64_t length)
{
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Those bytes only: without the kernel's read-ahead past them.
    if (fd.get() >= 0)
        (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM);
    std::vector<char> buffer(64 * 1024);
    for (std::uint64_t done = 0; fd.get() >= 0 && done < length;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        const ssize_t got = ::pread(fd.get(), buffer.data(), n, static_cast<off_t>(from + done));
        if (got <= 0)
            return false;
        done += static_cast<std::uint64_t>(got);
    }
    // The count is in whole pages, so from and length need to be multiples of the page size. After
    // a failed open it is empty, which equals no length.
    return cached_bytes(path, from, length) == length;
}

std::optional<std::string> no_reading_past_the_cache(const std::string& dir)
{
    const std::string probe = dir + "/.cache-probe";
    write_file(probe, noise(64 * 1024, 7));
    // The tool is told what is cached on every kernel, as the owner of its
    // files (cachestat, or before it mincore), like this process.
    std::optional<std::string> why;
    if (!drop_from_memory(probe))
        why = "the file's pages cannot be dropped from memory here";
    ::unlink(probe.c_str());
    return why;
}

}  // namespace keyveil_test
