#include "clone_rewrite.h"

#include "block.h"
#include "descriptor.h"
#include "fd_io.h"
#include "file_behind_fd.h"
#include "file_stamp.h"
#include "no_copy_on_write.h"
#include "pass.h"
#include "swap_contents.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyveil {

// Cloning the whole file onto itself changes nothing; the call fails with
// EOPNOTSUPP (or EXDEV, ENOTTY) where the filesystem cannot clone at all,
// and with EINVAL for the overlap where it can.
bool can_clone(int in, int out) noexcept
{
    struct file_clone_range onto_itself {};
    onto_itself.src_fd = in;
    return ::ioctl(out, FICLONERANGE, &onto_itself) == 0 || errno == EINVAL;
}

namespace {

// The directory part of `path`, opened for use as a directory only, if it
// lies on the file's filesystem (`dev`); else -1.
int directory_of(const char* path, dev_t dev) noexcept
{
    char dir[PATH_MAX];
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::strcpy(dir, ".");
    } else {
        const auto length = static_cast<std::size_t>(slash == path ? 1 : slash - path);
        if (length >= sizeof dir)
            return -1;
        std::memcpy(dir, path, length);
        dir[length] = '\0';
    }
    const int fd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_dev != dev)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// CloneCopy::find_directory's search: the directory, or -1.
int file_directory(const InPlace& job, dev_t dev) noexcept
{
    if (job.out_path != nullptr) {
        const int fd = directory_of(job.out_path, dev);
        if (fd >= 0)
            return fd;
    }
    char path[PATH_MAX];
    return kernel_path(job.out, path) ? directory_of(path, dev) : -1;
}

// The file open for reading and writing, as the exchange and xfs's commit
// need it: the run's own descriptor, which holds its lock, where it could
// be opened so; else OUT itself if the shell opened it so; else -1. Either
// stays open to the end of the run.
int read_write_descriptor(const InPlace& job) noexcept
{
    for (const int fd : {job.locked_fd, job.out})
        if (fd >= 0 && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR)
            return fd;
    return -1;
}

// An empty unnamed file in `directory` that can take clones of the file. On
// btrfs it inherits the directory's no-copy-on-write mark, which would make
// every clone fail: an empty file can still drop it.
int empty_file(int directory) noexcept
{
    Descriptor copy(::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (copy.valid() && !drop_no_copy_on_write(copy.get()))
        return -1;
    return copy.release();
}

// The file's first `length` bytes, unchanged, at the start of the empty
// copy, which is left standing after them: shared with the file where the
// filesystem can clone them, copied otherwise. A file that ends before
// `length` fails it: the run only gets here with bytes past the start, so
// another program cut the file, and it is left as that program left it.
bool copy_prefix(int file, int copy, std::uint64_t length) noexcept
{
    loff_t from = 0;
    loff_t to = 0;
    for (std::uint64_t left = length; left > 0;) {
        // At most 1 GiB a call: size_t is 32 bits wide on some targets.
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1U << 30));
        const ssize_t n = ::copy_file_range(file, &from, copy, &to, part, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        left -= static_cast<std::uint64_t>(n);
    }
    return ::lseek(copy, to, SEEK_SET) == to;
}

}  // namespace

bool CloneCopy::read_status(int file) noexcept
{
    struct stat st {};
    if (::fstat(file, &st) != 0)
        return false;
    dev_ = st.st_dev;
    size_ = st.st_size;
    return true;
}

bool CloneCopy::find_directory(const InPlace& job) noexcept
{
    directory_ = file_directory(job, dev_);
    return directory_ >= 0;
}

bool CloneCopy::make_files() noexcept
{
    copy_ = empty_file(directory_);
    spare_ = empty_file(directory_);
    return copy_ >= 0 && spare_ >= 0;
}

bool CloneCopy::reserve_room() noexcept
{
    return size_ == 0 || ::fallocate(copy_, FALLOC_FL_KEEP_SIZE, 0, size_) == 0;
}

// The copy and the spare are emptied before they are closed: xfs frees an
// unlinked file's blocks later, in the background, and until then the file
// still shares the extents cloned between them, so that a second run on it
// at once, through a name where no copy can be made, would be refused as
// shared.
void CloneCopy::drop() noexcept
{
    for (int* fd : {&spare_, &copy_}) {
        if (*fd >= 0) {
            // Where emptying fails, the blocks go back when xfs frees the
            // file. (Kept, not cast away: a fortified build warns of that.)
            const bool emptied = ::ftruncate(*fd, 0) == 0;
            (void)emptied;
            ::close(*fd);
        }
        *fd = -1;
    }
    if (directory_ >= 0)
        ::close(directory_);
    directory_ = -1;
}

PassRecord rewrite_by_clone(const InPlace& job, const CloneCopy& clone) noexcept
{
    // The stamp comes before any byte of the file is read into the copy, the
    // first block again included (it was read before the tool knew OUT was
    // IN), so that a change made after any read shows in the stamp. The
    // commit's start needs the file open for reading and writing.
    const int read_write = read_write_descriptor(job);
    FileStamp stamp;
    if (!stamp_file(job.out, read_write, stamp))
        return PassRecord{Outcome::write_out};
    const Transfer first = pread_full(job.in, job.block, kBlockSize, job.start);
    if (first.failed)
        return PassRecord{Outcome::read_in};

    // The bytes before IN's start stay as they are.
    if (job.start > 0 && !copy_prefix(job.in, clone.copy(), job.start))
        return PassRecord{Outcome::write_out};
    const PassRecord record =
        run_pass({.in = job.in,
                  .in_positional = true,
                  .in_at = job.start + first.count,
                  .in_length = job.length > first.count ? job.length - first.count : 0,
                  .out = clone.copy(),
                  .out_positional = true,
                  .out_at = job.start,
                  .block = job.block,
                  .first = first.count,
                  .key = job.key});
    if (record.outcome != Outcome::ok)
        return record;

    const Outcome swapped = swap_contents({.file = job.out,
                                           .readable = job.in,
                                           .read_write = read_write,
                                           .copy = clone.copy(),
                                           .spare = clone.spare(),
                                           .stamp = stamp});
    if (swapped != Outcome::ok)
        return PassRecord{swapped};
    return record;
}

}  // namespace keyveil
