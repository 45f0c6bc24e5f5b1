#include "veil_file.h"

#include "fd_io.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace keyveil {

namespace {

// Closes a descriptor left open on a failure path. The success path closes
// by hand, so that a failing close can be reported.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // Closes now and reports whether the kernel accepted it; never retried,
    // since Linux releases the descriptor even when close fails.
    bool close() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

struct FreeBlock {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
};
using Block = std::unique_ptr<unsigned char, FreeBlock>;

// Page-aligned: an unaligned buffer makes every read and write markedly
// slower, since the kernel then copies across page boundaries.
Block allocate_block() noexcept
{
    void* p = nullptr;
    if (::posix_memalign(&p, 4096, kBlockSize) != 0)
        return nullptr;
    return Block(static_cast<unsigned char*>(p));
}

std::size_t key_position(std::uint64_t offset, const Key& key) noexcept
{
    return static_cast<std::size_t>(offset % key.size());
}

// Puts back the first `length` bytes of a file rewritten in place: reading
// what is there now and applying the key again restores the original bytes.
// Best effort: the first failure stops it, since the caller reports the
// failure that led here whatever happens.
void undo_in_place(int in, int out, unsigned char* block, std::uint64_t length,
                   const Key& key) noexcept
{
    for (std::uint64_t at = 0; at < length;) {
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(kBlockSize, length - at));
        const auto offset = static_cast<off_t>(at);
        if (pread_full(in, block, n, offset) != n)
            return;
        apply_key(block, n, key, key_position(at, key));
        if (pwrite_all(out, block, n, offset) != n)
            return;
        at += n;
    }
}

enum class Target { in_place, new_contents, stream };

// Decides how OUT is written and prepares it: a regular OUT that is not IN
// is truncated; IN itself gets its blocks reserved, so that a sparse or
// copy-on-write file runs out of space before any byte changes.
bool prepare_out(int in, int out, Target& target) noexcept
{
    struct stat in_st {};
    struct stat out_st {};
    if (::fstat(in, &in_st) != 0 || ::fstat(out, &out_st) != 0)
        return false;
    if (!S_ISREG(out_st.st_mode)) {
        target = Target::stream;
        return true;
    }
    if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
        target = Target::in_place;
        if (out_st.st_size > 0 &&
            ::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, out_st.st_size) != 0 &&
            errno != EOPNOTSUPP && errno != ENOSYS)
            return false;
        return true;
    }
    target = Target::new_contents;
    // An empty OUT (a file just created, most often) is left alone: on ext4
    // a truncation marks the file for a flush of all its data at close,
    // which doubles the time of a run into a new file.
    return out_st.st_size == 0 || ::ftruncate(out, 0) == 0;
}

}  // namespace

Outcome veil_file(const char* in_path, const char* out_path, const Key& key) noexcept
{
    Descriptor in(::open(in_path, O_RDONLY | O_CLOEXEC));
    if (!in.valid())
        return Outcome::open_in;
    // Only a hint: pipes and devices refuse it, and that changes nothing.
    (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    Block block = allocate_block();
    if (!block)
        return Outcome::out_of_memory;
    unsigned char* buf = block.get();

    ssize_t got = read_some(in.get(), buf, kBlockSize);
    if (got < 0)
        return Outcome::read_in;

    Descriptor out(::open(out_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!out.valid())
        return Outcome::open_out;
    Target target = Target::stream;
    if (!prepare_out(in.get(), out.get(), target))
        return Outcome::write_out;

    // Bytes of OUT rewritten so far, counted as they reach the file.
    std::uint64_t written = 0;
    std::size_t position = 0;
    Outcome failure = Outcome::ok;
    while (got > 0) {
        const auto n = static_cast<std::size_t>(got);
        position = apply_key(buf, n, key, position);
        const std::size_t put = write_all(out.get(), buf, n);
        written += put;
        if (put != n) {
            failure = Outcome::write_out;
            break;
        }
        got = read_some(in.get(), buf, kBlockSize);
        if (got < 0)
            failure = Outcome::read_in;
    }

    if (failure != Outcome::ok) {
        if (target == Target::in_place)
            undo_in_place(in.get(), out.get(), buf, written, key);
        return failure;
    }
    // A failing close of OUT may mean buffered bytes never reached the file.
    if (!out.close())
        return Outcome::write_out;
    // IN was open for reading only and every byte of it has been read and
    // checked: a failing close cannot lose or change anything, so it is not
    // a failure of the run.
    (void)in.close();
    return Outcome::ok;
}

}  // namespace keyveil
