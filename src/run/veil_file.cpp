#include "veil_file.h"

#include "block.h"
#include "descriptor.h"
#include "fd_io.h"
#include "file_lock.h"
#include "in_place.h"
#include "new_file.h"
#include "pass.h"
#include "shell_descriptor.h"
#include "stop_signals.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyveil {

namespace {

// IN or OUT: the shell's descriptor `found` if the path names one, else the
// path opened anew.
int open_named(const char* path, const ShellDescriptor& found, bool for_writing) noexcept
{
    if (found.number >= 0)
        return reuse_descriptor(found);
    return for_writing ? ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666)
                       : ::open(path, O_RDONLY | O_CLOEXEC);
}

// Where a descriptor of a regular file stands, or -1. A file that cannot
// seek at all (debugfs, tracefs and the like: the kernel says ESPIPE) is
// read or written as a stream, `unseekable` set; any other failure is the
// caller's to report.
off_t offset_of(int fd, bool& unseekable) noexcept
{
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    unseekable = at < 0 && errno == ESPIPE;
    return at;
}

// How OUT is written, and from where IN is read. Built with designated
// initialisers; one whose kind was never set is a refusal, and a refusal
// is a failure unless it names another.
struct Target {
    enum Kind { refused, in_place, new_contents, stream } kind = refused;
    Outcome refusal = Outcome::write_out;  // refused: the failure that names the file at fault
    bool in_positional = false;            // a regular IN, read on with pread
    std::uint64_t in_start = 0;            // its offset before the first block
    std::uint64_t in_size = 0;             // its size when measured, once for the whole run
    bool out_empty = false;                // new_contents: OUT holds nothing to truncate
};

// `first` bytes have been read from IN already.
Target choose_target(int in, int out, bool out_from_shell, std::size_t first) noexcept
{
    struct stat in_st {};
    struct stat out_st {};
    if (::fstat(in, &in_st) != 0)
        return {.refusal = Outcome::read_in};
    if (::fstat(out, &out_st) != 0)
        return {.refusal = Outcome::write_out};
    bool in_positional = false;
    std::uint64_t in_start = 0;
    if (S_ISREG(in_st.st_mode)) {
        bool unseekable = false;
        const off_t in_at = offset_of(in, unseekable);
        if (!unseekable && in_at < static_cast<off_t>(first))
            return {.refusal = Outcome::read_in};
        in_positional = !unseekable;
        in_start = unseekable ? 0 : static_cast<std::uint64_t>(in_at) - first;
    }
    const auto in_size = in_positional ? static_cast<std::uint64_t>(in_st.st_size) : 0;
    const auto with = [&](Target::Kind kind, bool out_empty = false) {
        return Target{.kind = kind, .in_positional = in_positional, .in_start = in_start,
                      .in_size = in_size, .out_empty = out_empty};
    };
    if (!S_ISREG(out_st.st_mode))
        return with(Target::stream);
    if (in_st.st_dev != out_st.st_dev || in_st.st_ino != out_st.st_ino) {
        // OUT opened by its path is written by offset and left at its end,
        // which needs it to seek.
        bool out_unseekable = false;
        if (!out_from_shell && offset_of(out, out_unseekable) < 0 && !out_unseekable)
            return {.refusal = Outcome::write_out};
        return with(out_from_shell || out_unseekable ? Target::stream : Target::new_contents,
                    out_st.st_size == 0);
    }
    // The same file. Rewriting it where it lies needs OUT to write exactly
    // where IN's bytes came from: not appending (that would feed the file
    // its own output without end), and standing at IN's first byte (a
    // descriptor that IN also reads through has moved on with the first
    // read, and writing elsewhere would overwrite bytes not read yet).
    const off_t out_at = ::lseek(out, 0, SEEK_CUR);
    const int flags = ::fcntl(out, F_GETFL);
    if (out_at < 0 || flags < 0)
        return {.refusal = Outcome::write_out};
    if ((flags & O_APPEND) != 0 || static_cast<std::uint64_t>(out_at) != in_start)
        return {.refusal = Outcome::write_out};
    return with(Target::in_place);
}

// IN's bytes from `at` on, by the size the run measured.
std::uint64_t bytes_from(const Target& target, std::uint64_t at) noexcept
{
    return target.in_size > at ? target.in_size - at : 0;
}

// Before a rewrite in place: waits for the run's turn on the file (see
// file_lock.h), then takes again what another run may have changed
// meanwhile, since the first block was read before OUT was known to be
// IN: where a shell's descriptors stand (whoever else holds them may have
// moved them), the first block, and the file's end. `first` is then what
// the block holds now; 0 means nothing lies at or past IN's start.
Outcome take_turn(FileLock& lock, Target& target, int in, int out, const char* out_path,
                  bool out_from_shell, std::size_t read_first, unsigned char* block,
                  std::size_t& first) noexcept
{
    // From here on a stop signal ends the run through its outcome: while
    // waiting, with the file untouched.
    catch_stop_signals();
    if (lock.take(out, out_path) == FileLock::Result::stopped)
        return Outcome::stopped;
    target = choose_target(in, out, out_from_shell, read_first);
    if (target.kind != Target::in_place)
        return target.kind == Target::refused ? target.refusal : Outcome::write_out;
    const ssize_t got = pread_some(in, block, kBlockSize, target.in_start);
    if (got < 0)
        return Outcome::read_in;
    first = static_cast<std::size_t>(got);
    return Outcome::ok;
}

}  // namespace

Outcome veil_file(const char* in_path, const char* out_path, const Key& key) noexcept
{
    const ShellDescriptor in_found = look_up_descriptor(in_path, false);
    const ShellDescriptor out_found = look_up_descriptor(out_path, true);
    const bool out_from_shell = out_found.number >= 0;

    Descriptor in(open_named(in_path, in_found, false));
    if (!in.valid())
        return Outcome::open_in;
    // Only a hint: pipes and devices refuse it, and that changes nothing.
    (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    Block block = allocate_block();
    if (!block)
        return Outcome::out_of_memory;
    const ssize_t got = read_some(in.get(), block.get(), kBlockSize);
    if (got < 0)
        return Outcome::read_in;
    const auto read_first = static_cast<std::size_t>(got);

    Descriptor out(open_named(out_path, out_found, true));
    if (!out.valid())
        return Outcome::open_out;

    Target target = choose_target(in.get(), out.get(), out_from_shell, read_first);
    std::size_t first = read_first;
    FileLock lock;
    if (target.kind == Target::in_place) {
        const Outcome turn = take_turn(lock, target, in.get(), out.get(),
                                       out_from_shell ? nullptr : out_path, out_from_shell,
                                       read_first, block.get(), first);
        if (turn != Outcome::ok)
            return turn;
    }
    const std::uint64_t in_at = target.in_start + first;
    PassRecord record;
    std::uint64_t out_start = 0;
    switch (target.kind) {
    case Target::refused:
        return target.refusal;
    case Target::in_place:
        out_start = target.in_start;
        // Nothing at or past IN's start: nothing to rewrite, on any path.
        if (first == 0)
            break;
        record = rewrite_in_place({.in = in.get(),
                                   .out = out.get(),
                                   .out_path = out_from_shell ? nullptr : out_path,
                                   .start = out_start,
                                   .block = block.get(),
                                   .first = first,
                                   .length = bytes_from(target, out_start),
                                   .key = key,
                                   .own = lock.descriptor()});
        break;
    case Target::new_contents:
        // An empty OUT (a file just created, most often) is left alone: on
        // ext4 a truncation marks the file for a flush of all its data at
        // close, which doubles the time of a run into a new file.
        if (!target.out_empty && ::ftruncate(out.get(), 0) != 0)
            return Outcome::write_out;
        record = fill_new_file({.in = in.get(),
                                .in_positional = target.in_positional,
                                .in_at = in_at,
                                .in_length = bytes_from(target, in_at),
                                .out = out.get(),
                                .out_positional = true,
                                .block = block.get(),
                                .first = first,
                                .key = key});
        break;
    case Target::stream:
        record = run_pass({.in = in.get(),
                           .in_positional = target.in_positional,
                           .in_at = in_at,
                           .in_length = bytes_from(target, in_at),
                           .out = out.get(),
                           .block = block.get(),
                           .first = first,
                           .key = key});
        break;
    }
    if (record.outcome != Outcome::ok)
        return record.outcome;

    // Leave a shell's descriptors where a plain reader and writer would
    // have: the next command in a group goes on from there. IN read on by
    // offset, and OUT written by offset, have not moved by themselves.
    if (target.in_positional &&
        ::lseek(in.get(), static_cast<off_t>(target.in_start + record.read), SEEK_SET) < 0)
        return Outcome::read_in;
    if (target.kind != Target::stream &&
        ::lseek(out.get(), static_cast<off_t>(out_start + record.written), SEEK_SET) < 0)
        return Outcome::write_out;
    // A failing close of OUT may mean buffered bytes never reached the file.
    if (!out.close())
        return Outcome::write_out;
    lock.release();
    // IN was open for reading only and every byte of it has been read and
    // checked: a failing close cannot lose or change anything, so it is not
    // a failure of the run.
    (void)in.close();
    return Outcome::ok;
}

}  // namespace keyveil
