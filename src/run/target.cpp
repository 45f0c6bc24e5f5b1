#include "target.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyveil {

namespace {

// A regular IN that can seek but whose offset is unknown or below the
// bytes already read from it: where those came from cannot be told.
bool in_offset_refused(const TargetFacts& facts) noexcept
{
    return facts.in_regular && !facts.in_unseekable &&
           facts.in_at < static_cast<off_t>(facts.first);
}

// Where a descriptor stands, or -1. A file that cannot seek at all
// (debugfs, tracefs and the like: the kernel says ESPIPE) is read or
// written as a stream, `unseekable` set.
off_t offset_of(int fd, bool& unseekable) noexcept
{
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    unseekable = at < 0 && errno == ESPIPE;
    return at;
}

}  // namespace

Target target_from(const TargetFacts& facts) noexcept
{
    if (!facts.in_stat)
        return {.refusal = Outcome::read_in};
    if (!facts.out_stat)
        return {.refusal = Outcome::write_out};
    if (in_offset_refused(facts))
        return {.refusal = Outcome::read_in};
    const bool in_positional = facts.in_regular && !facts.in_unseekable;
    const std::uint64_t in_start =
        in_positional ? static_cast<std::uint64_t>(facts.in_at) - facts.first : 0;
    const auto with = [&](Target::Kind kind, bool out_empty = false) {
        return Target{.kind = kind,
                      .in_positional = in_positional,
                      .in_start = in_start,
                      .in_size = in_positional ? facts.in_size : 0,
                      .out_empty = out_empty};
    };
    if (!facts.out_regular)
        return with(Target::at_its_offset);
    if (!facts.same_file) {
        // OUT opened by its path is written by offset and left at its end,
        // which needs it to seek.
        if (!facts.out_from_shell && facts.out_at < 0 && !facts.out_unseekable)
            return {.refusal = Outcome::write_out};
        return with(facts.out_from_shell || facts.out_unseekable ? Target::at_its_offset
                                                                 : Target::replaced,
                    facts.out_size == 0);
    }
    // The same file. A descriptor that IN also reads through has moved on
    // with the first read, and no longer stands at IN's first byte.
    if (facts.out_at < 0 || facts.out_flags < 0)
        return {.refusal = Outcome::write_out};
    if ((facts.out_flags & O_APPEND) != 0 || static_cast<std::uint64_t>(facts.out_at) != in_start)
        return {.refusal = Outcome::write_out};
    return with(Target::in_place);
}

Target choose_target(int in, int out, bool out_from_shell, std::size_t first) noexcept
{
    TargetFacts facts{.first = first, .out_from_shell = out_from_shell};
    struct stat in_st {};
    struct stat out_st {};
    facts.in_stat = ::fstat(in, &in_st) == 0;
    if (!facts.in_stat)
        return target_from(facts);
    facts.out_stat = ::fstat(out, &out_st) == 0;
    if (!facts.out_stat)
        return target_from(facts);
    facts.in_regular = S_ISREG(in_st.st_mode);
    facts.out_regular = S_ISREG(out_st.st_mode);
    facts.same_file = in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
    facts.in_size = static_cast<std::uint64_t>(in_st.st_size);
    facts.out_size = static_cast<std::uint64_t>(out_st.st_size);
    if (facts.in_regular)
        facts.in_at = offset_of(in, facts.in_unseekable);
    if (in_offset_refused(facts) || !facts.out_regular)
        return target_from(facts);
    if (facts.same_file) {
        facts.out_at = ::lseek(out, 0, SEEK_CUR);
        facts.out_flags = ::fcntl(out, F_GETFL);
    } else if (!out_from_shell) {
        facts.out_at = offset_of(out, facts.out_unseekable);
    }
    return target_from(facts);
}

}  // namespace keyveil
