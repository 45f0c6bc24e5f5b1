#include "veil_file.h"

#include "block.h"
#include "clone_rewrite.h"
#include "descriptor.h"
#include "fd_io.h"
#include "file_space.h"
#include "in_place.h"
#include "overwrite_in_place.h"
#include "own_descriptor.h"
#include "stop_signals.h"
#include "stream_pass.h"

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyveil {

namespace {

// IN or OUT: one of the process's own descriptors if the path names one,
// else the path opened anew.
int open_named(const char* path, bool for_writing) noexcept
{
    const int n = named_descriptor(path);
    if (n >= 0)
        return reuse_descriptor(n, for_writing);
    return for_writing ? ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666)
                       : ::open(path, O_RDONLY | O_CLOEXEC);
}

enum class Target { in_place, new_contents, stream, refused };

// How OUT is written. `first` bytes have been read from IN already; OUT's
// status is left in `out_st`.
Target choose_target(int in, int out, bool out_reused, std::size_t first,
                     struct stat& out_st, std::uint64_t& start) noexcept
{
    struct stat in_st {};
    if (::fstat(in, &in_st) != 0 || ::fstat(out, &out_st) != 0)
        return Target::refused;
    if (!S_ISREG(out_st.st_mode))
        return Target::stream;
    if (in_st.st_dev != out_st.st_dev || in_st.st_ino != out_st.st_ino)
        return out_reused ? Target::stream : Target::new_contents;
    // The same file. Rewriting it where it lies needs OUT to write exactly
    // where IN's bytes came from: not appending (that would feed the file
    // its own output without end), and standing at IN's first byte (a
    // descriptor that IN also reads through has moved on with the first
    // read, and writing elsewhere would overwrite bytes not read yet).
    const off_t in_at = ::lseek(in, 0, SEEK_CUR);
    const off_t out_at = ::lseek(out, 0, SEEK_CUR);
    const int flags = ::fcntl(out, F_GETFL);
    if (in_at < 0 || out_at < 0 || flags < 0 || (flags & O_APPEND) != 0)
        return Target::refused;
    const off_t in_start = in_at - static_cast<off_t>(first);
    if (out_at != in_start)
        return Target::refused;
    start = static_cast<std::uint64_t>(in_start);
    return Target::in_place;
}

Outcome rewrite_in_place(const InPlace& job) noexcept
{
    catch_stop_signals();
    if (const auto cloned = rewrite_by_clone(job))
        return *cloned;
    if (overwrite_allocates(job.out))
        return Outcome::write_out;
    return overwrite_in_place(job);
}

}  // namespace

Outcome veil_file(const char* in_path, const char* out_path, const Key& key) noexcept
{
    Descriptor in(open_named(in_path, false));
    if (!in.valid())
        return Outcome::open_in;
    // Only a hint: pipes and devices refuse it, and that changes nothing.
    (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    Block block = allocate_block();
    if (!block)
        return Outcome::out_of_memory;
    unsigned char* buf = block.get();

    const ssize_t got = read_some(in.get(), buf, kBlockSize);
    if (got < 0)
        return Outcome::read_in;

    Descriptor out(open_named(out_path, true));
    const bool out_reused = named_descriptor(out_path) >= 0;
    if (!out.valid())
        return Outcome::open_out;

    struct stat out_st {};
    std::uint64_t start = 0;
    Outcome outcome = Outcome::ok;
    switch (choose_target(in.get(), out.get(), out_reused, static_cast<std::size_t>(got), out_st,
                          start)) {
    case Target::refused:
        return Outcome::write_out;
    case Target::in_place:
        outcome = rewrite_in_place(
            InPlace{in.get(), out.get(), out_reused ? nullptr : out_path, start, buf,
                    static_cast<std::size_t>(got), key});
        break;
    case Target::new_contents:
        // An empty OUT (a file just created, most often) is left alone: on
        // ext4 a truncation marks the file for a flush of all its data at
        // close, which doubles the time of a run into a new file.
        if (out_st.st_size != 0 && ::ftruncate(out.get(), 0) != 0)
            return Outcome::write_out;
        outcome = fill_empty_file(in.get(), out.get(), buf, got, key);
        break;
    case Target::stream:
        outcome = stream_pass(in.get(), out.get(), buf, got, key);
        break;
    }
    if (outcome != Outcome::ok)
        return outcome;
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
