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
#include <optional>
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

// The file pass of one run, in the steps veil_file takes in order. A step
// returns false where the run ends there, keeping its outcome; what is open
// then closes with the pass: the lock first, then OUT, then IN.
class FilePass {
public:
    // Both names are looked up before the tool opens anything
    // (shell_descriptor.h).
    FilePass(const char* in_path, const char* out_path) noexcept
        : in_path_(in_path), out_path_(out_path), in_found_(look_up_descriptor(in_path, false)),
          out_found_(look_up_descriptor(out_path, true))
    {}

    bool open_in() noexcept
    {
        in_.emplace(open_named(in_path_, in_found_, false));
        if (!in_->valid())
            return fail(Outcome::open_in);
        // Only a hint: pipes and devices refuse it, and that changes nothing.
        (void)::posix_fadvise(in_->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        return true;
    }

    // Before OUT is opened, so that a failure up to here leaves it untouched.
    bool read_first_block() noexcept
    {
        block_ = allocate_block();
        if (!block_)
            return fail(Outcome::out_of_memory);
        const ssize_t got = read_some(in_->get(), block_.get(), kBlockSize);
        if (got < 0)
            return fail(Outcome::read_in);
        read_first_ = static_cast<std::size_t>(got);
        first_ = read_first_;
        return true;
    }

    bool open_out() noexcept
    {
        out_.emplace(open_named(out_path_, out_found_, true));
        return out_->valid() || fail(Outcome::open_out);
    }

    // A refusal ends the run here, before OUT changes.
    bool choose() noexcept
    {
        target_ = choose_target(in_->get(), out_->get(), out_from_shell(), read_first_);
        return target_.kind != Target::refused || fail(target_.refusal);
    }

    // In place only: waits for the run's turn on the file and takes again
    // what another run may have changed meanwhile (in_place_turn.h).
    bool take_turn() noexcept
    {
        return target_.kind != Target::in_place ||
               go_on(keyveil::take_turn(lock_, target_, in_->get(), out_->get(), shown_out_path(),
                                        out_from_shell(), read_first_, block_.get(), first_));
    }

    bool run(const Key& key) noexcept
    {
        record_ = run_target(key);
        return go_on(record_.outcome);
    }

    // Leaves a shell's descriptors where a plain reader and writer would
    // have: the next command in a group goes on from there. IN read on by
    // offset, and OUT written by offset, have not moved by themselves.
    bool leave_offsets() noexcept
    {
        if (target_.in_positional &&
            ::lseek(in_->get(), static_cast<off_t>(target_.in_start + record_.read), SEEK_SET) < 0)
            return fail(Outcome::read_in);
        if (target_.kind != Target::at_its_offset &&
            ::lseek(out_->get(), static_cast<off_t>(out_start() + record_.written), SEEK_SET) < 0)
            return fail(Outcome::write_out);
        return true;
    }

    bool close() noexcept
    {
        // A failing close of OUT may mean buffered bytes never reached the
        // file.
        if (!out_->close())
            return fail(Outcome::write_out);
        lock_.release();
        // IN was open for reading only and every byte of it has been read
        // and checked: a failing close cannot lose or change anything, so it
        // is not a failure of the run.
        (void)in_->close();
        return true;
    }

    // Where a step returned false, the outcome it ended the run with.
    Outcome outcome() const noexcept { return outcome_; }

private:
    // Keeps `outcome` as the run's: false, the run ends.
    bool fail(Outcome outcome) noexcept
    {
        outcome_ = outcome;
        return false;
    }
    // Keeps `outcome`: the run goes on only if it is ok.
    bool go_on(Outcome outcome) noexcept
    {
        outcome_ = outcome;
        return outcome == Outcome::ok;
    }

    bool out_from_shell() const noexcept { return out_found_.number >= 0; }
    // OUT's path, or null where OUT is the shell's.
    const char* shown_out_path() const noexcept { return out_from_shell() ? nullptr : out_path_; }
    // Where OUT is written from, where it is written by offset.
    std::uint64_t out_start() const noexcept
    {
        return target_.kind == Target::in_place ? target_.in_start : 0;
    }
    // IN's bytes from `at` on, by the size the run measured.
    std::uint64_t bytes_from(std::uint64_t at) const noexcept
    {
        return target_.in_size > at ? target_.in_size - at : 0;
    }

    // The pass the target chose.
    PassRecord run_target(const Key& key) noexcept
    {
        const std::uint64_t in_at = target_.in_start + first_;
        switch (target_.kind) {
        case Target::refused:
            return {.outcome = target_.refusal};
        case Target::in_place:
            // Nothing at or past IN's start: nothing to rewrite, on any path.
            if (first_ == 0)
                return {};
            return rewrite_in_place({.in = in_->get(),
                                     .out = out_->get(),
                                     .out_path = shown_out_path(),
                                     .start = out_start(),
                                     .block = block_.get(),
                                     .first = first_,
                                     .length = bytes_from(out_start()),
                                     .key = key,
                                     .locked_fd = lock_.descriptor()});
        case Target::replaced:
            // An empty OUT (a file just created, most often) is left alone:
            // on ext4 a truncation marks the file for a flush of all its data
            // at close, which a run into a new file would wait for
            // (docs/performance.md).
            if (!target_.out_empty && ::ftruncate(out_->get(), 0) != 0)
                return {.outcome = Outcome::write_out};
            return fill_new_file({.in = in_->get(),
                                  .in_positional = target_.in_positional,
                                  .in_at = in_at,
                                  .in_length = bytes_from(in_at),
                                  .out = out_->get(),
                                  .out_positional = true,
                                  .block = block_.get(),
                                  .first = first_,
                                  .key = key});
        case Target::at_its_offset:
            break;
        }
        return run_pass({.in = in_->get(),
                         .in_positional = target_.in_positional,
                         .in_at = in_at,
                         .in_length = bytes_from(in_at),
                         .out = out_->get(),
                         .block = block_.get(),
                         .first = first_,
                         .key = key});
    }

    const char* in_path_;
    const char* out_path_;
    ShellDescriptor in_found_;
    ShellDescriptor out_found_;
    // Declared in the order they are opened, so closed in the other.
    std::optional<Descriptor> in_;
    Block block_;
    std::optional<Descriptor> out_;
    FileLock lock_;
    std::size_t read_first_ = 0;  // what the first read took from IN
    std::size_t first_ = 0;       // what the block holds of IN now
    Target target_;
    PassRecord record_;
    Outcome outcome_ = Outcome::ok;
};

}  // namespace

Outcome veil_file(const char* in_path, const char* out_path, const Key& key) noexcept
{
    FilePass pass(in_path, out_path);
    const bool done = pass.open_in() && pass.read_first_block() && pass.open_out() &&
                      pass.choose() && pass.take_turn() && pass.run(key) && pass.leave_offsets() &&
                      pass.close();
    return done ? Outcome::ok : pass.outcome();
}

}  // namespace keyveil
