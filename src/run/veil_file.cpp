#include "veil_file.h"

#include "block.h"
#include "descriptor.h"
#include "fd_io.h"
#include "file_lock.h"
#include "in_place.h"
#include "in_place_turn.h"
#include "new_file.h"
#include "pass.h"
#include "shell_descriptor.h"
#include "target.h"

#include <cstdint>
#include <fcntl.h>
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

// IN's bytes from `at` on, by the size the run measured.
std::uint64_t bytes_from(const Target& target, std::uint64_t at) noexcept
{
    return target.in_size > at ? target.in_size - at : 0;
}

// The two files of a run, open, and what it has read so far.
struct OpenFiles {
    int in;
    int out;
    const char* out_path;  // OUT's path, or null where OUT is the shell's
    unsigned char* block;  // holding IN's first `first` bytes
    std::size_t first;
    int own;  // the lock's descriptor of the file (in place), or -1
};

// Runs the pass `target` chose, writing OUT from `out_start` where it is
// written by offset; a refusal ends it before anything is written.
PassRecord run_target(const Target& target, const OpenFiles& files, std::uint64_t out_start,
                      const Key& key) noexcept
{
    const std::uint64_t in_at = target.in_start + files.first;
    switch (target.kind) {
    case Target::refused:
        return {.outcome = target.refusal};
    case Target::in_place:
        // Nothing at or past IN's start: nothing to rewrite, on any path.
        if (files.first == 0)
            return {};
        return rewrite_in_place({.in = files.in,
                                 .out = files.out,
                                 .out_path = files.out_path,
                                 .start = out_start,
                                 .block = files.block,
                                 .first = files.first,
                                 .length = bytes_from(target, out_start),
                                 .key = key,
                                 .own = files.own});
    case Target::replaced:
        // An empty OUT (a file just created, most often) is left alone: on
        // ext4 a truncation marks the file for a flush of all its data at
        // close, which doubles the time of a run into a new file.
        if (!target.out_empty && ::ftruncate(files.out, 0) != 0)
            return {.outcome = Outcome::write_out};
        return fill_new_file({.in = files.in,
                              .in_positional = target.in_positional,
                              .in_at = in_at,
                              .in_length = bytes_from(target, in_at),
                              .out = files.out,
                              .out_positional = true,
                              .block = files.block,
                              .first = files.first,
                              .key = key});
    case Target::at_its_offset:
        break;
    }
    return run_pass({.in = files.in,
                     .in_positional = target.in_positional,
                     .in_at = in_at,
                     .in_length = bytes_from(target, in_at),
                     .out = files.out,
                     .block = files.block,
                     .first = files.first,
                     .key = key});
}

// Leaves a shell's descriptors where a plain reader and writer would have:
// the next command in a group goes on from there. IN read on by offset, and
// OUT written by offset, have not moved by themselves.
Outcome leave_offsets(const Target& target, const OpenFiles& files, std::uint64_t out_start,
                      const PassRecord& record) noexcept
{
    if (target.in_positional &&
        ::lseek(files.in, static_cast<off_t>(target.in_start + record.read), SEEK_SET) < 0)
        return Outcome::read_in;
    if (target.kind != Target::at_its_offset &&
        ::lseek(files.out, static_cast<off_t>(out_start + record.written), SEEK_SET) < 0)
        return Outcome::write_out;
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
    OpenFiles files{.in = in.get(),
                    .out = out.get(),
                    .out_path = out_from_shell ? nullptr : out_path,
                    .block = block.get(),
                    .first = read_first,
                    .own = -1};
    FileLock lock;
    if (target.kind == Target::in_place) {
        const Outcome turn = take_turn(lock, target, files.in, files.out, files.out_path,
                                       out_from_shell, read_first, files.block, files.first);
        if (turn != Outcome::ok)
            return turn;
        files.own = lock.descriptor();
    }

    const std::uint64_t out_start = target.kind == Target::in_place ? target.in_start : 0;
    const PassRecord record = run_target(target, files, out_start, key);
    if (record.outcome != Outcome::ok)
        return record.outcome;
    const Outcome left = leave_offsets(target, files, out_start, record);
    if (left != Outcome::ok)
        return left;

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
