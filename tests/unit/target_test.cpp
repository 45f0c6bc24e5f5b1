// The target of a run, from what the two descriptors say: how OUT is
// written and from where IN is read, and which file a refusal names.

#include "target.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace keyveil {

// What a failed expectation prints.
void PrintTo(const Target& t, std::ostream* os)
{
    static const char* const kinds[] = {"refused", "in_place", "replaced", "at_its_offset"};
    *os << kinds[t.kind];
    if (t.kind == Target::refused) {
        *os << " (" << (t.refusal == Outcome::read_in ? "read_in" : "write_out") << ")";
        return;
    }
    *os << " in_positional=" << t.in_positional << " in_start=" << t.in_start
        << " in_size=" << t.in_size << " out_empty=" << t.out_empty;
}

}  // namespace keyveil

namespace {

using keyveil::choose_target;
using keyveil::Outcome;
using keyveil::Target;
using keyveil::target_from;
using keyveil::TargetFacts;

constexpr std::size_t kFirst = 100;  // bytes of IN read before the choice
constexpr std::uint64_t kInSize = 5000;
constexpr std::uint64_t kOutSize = 300;

// Both descriptors answered their fstat; IN of kInSize, OUT of kOutSize.
TargetFacts stated(bool in_regular, bool out_regular)
{
    return {.in_stat = true,
            .out_stat = true,
            .in_regular = in_regular,
            .out_regular = out_regular,
            .in_size = kInSize,
            .out_size = kOutSize,
            .first = kFirst};
}

// Two regular files, IN having stood at `in_start` before its first block.
TargetFacts regular(off_t in_start = 0)
{
    TargetFacts f = stated(true, true);
    f.in_at = in_start + static_cast<off_t>(kFirst);
    return f;
}

// A regular IN, as regular() has it, into OUT a device.
TargetFacts into_device(off_t in_start = 0)
{
    TargetFacts f = regular(in_start);
    f.out_regular = false;
    return f;
}

// Two distinct regular files, OUT opened by its path and standing at 0.
TargetFacts distinct(off_t in_start = 0)
{
    TargetFacts f = regular(in_start);
    f.out_at = 0;
    return f;
}

// One regular file through two descriptors, OUT (read-write) standing where
// IN stood before its first block.
TargetFacts same(off_t in_start = 0)
{
    TargetFacts f = regular(in_start);
    f.same_file = true;
    f.out_at = in_start;
    f.out_flags = O_RDWR;
    return f;
}

template <typename Change>
TargetFacts with(TargetFacts f, Change change)
{
    change(f);
    return f;
}

constexpr Target refused(Outcome names)
{
    return {.refusal = names};
}

// IN read on by offset from `start`.
constexpr Target positional(Target::Kind kind, std::uint64_t start = 0, bool out_empty = false)
{
    return {.kind = kind,
            .in_positional = true,
            .in_start = start,
            .in_size = kInSize,
            .out_empty = out_empty};
}

// IN read as a stream.
constexpr Target streamed(Target::Kind kind, bool out_empty = false)
{
    return {.kind = kind, .out_empty = out_empty};
}

struct FactsCase {
    const char* name;
    TargetFacts facts;
    Target target;
};

TEST(Target, ChosenFromWhatTheDescriptorsSaid)
{
    const std::vector<FactsCase> cases = {
        // Pipes, devices, terminals: OUT written where it stands.
        {"IN and OUT pipes", stated(false, false), streamed(Target::at_its_offset)},
        {"a regular IN into a device", into_device(), positional(Target::at_its_offset)},
        {"a regular IN into a device, read on from the shell's offset", into_device(700),
         positional(Target::at_its_offset, 700)},
        {"a pipe into a regular OUT by its path",
         with(stated(false, true), [](auto& f) { f.out_at = 0; }), streamed(Target::replaced)},
        // Distinct regular files.
        {"by path: OUT emptied and written from its start", distinct(),
         positional(Target::replaced)},
        {"by path, OUT empty: nothing to truncate",
         with(distinct(), [](auto& f) { f.out_size = 0; }), positional(Target::replaced, 0, true)},
        {"by path, IN read on from the shell's offset", distinct(700),
         positional(Target::replaced, 700)},
        {"OUT from the shell: written where it stands",
         with(regular(), [](auto& f) { f.out_from_shell = true; }),
         positional(Target::at_its_offset)},
        {"OUT from the shell, empty",
         with(regular(),
              [](auto& f) {
                  f.out_from_shell = true;
                  f.out_size = 0;
              }),
         positional(Target::at_its_offset, 0, true)},
        {"OUT cannot seek: written as a stream",
         with(regular(), [](auto& f) { f.out_unseekable = true; }),
         positional(Target::at_its_offset)},
        {"OUT's offset unknown: refused, naming OUT", regular(), refused(Outcome::write_out)},
        {"IN cannot seek: read as a stream",
         with(distinct(),
              [](auto& f) {
                  f.in_at = -1;
                  f.in_unseekable = true;
              }),
         streamed(Target::replaced)},
        {"IN's offset unknown: refused, naming IN", with(distinct(), [](auto& f) { f.in_at = -1; }),
         refused(Outcome::read_in)},
        {"IN's offset below the first block read: refused, naming IN",
         with(distinct(), [](auto& f) { f.in_at = kFirst - 1; }), refused(Outcome::read_in)},
        {"IN's offset below the first block, OUT a device",
         with(into_device(), [](auto& f) { f.in_at = 0; }), refused(Outcome::read_in)},
        // The same file.
        {"the same file: in place", same(), positional(Target::in_place)},
        {"the same file from the shell's offset", same(700), positional(Target::in_place, 700)},
        {"the same file, OUT the shell's", with(same(), [](auto& f) { f.out_from_shell = true; }),
         positional(Target::in_place)},
        {"the same file, appending: refused",
         with(same(), [](auto& f) { f.out_flags |= O_APPEND; }), refused(Outcome::write_out)},
        {"the same file, OUT moved on with IN's first read: refused",
         with(same(), [](auto& f) { f.out_at = static_cast<off_t>(kFirst); }),
         refused(Outcome::write_out)},
        {"the same file, OUT before IN's start: refused",
         with(same(700), [](auto& f) { f.out_at = 699; }), refused(Outcome::write_out)},
        {"the same file, OUT's offset unknown: refused",
         with(same(), [](auto& f) { f.out_at = -1; }), refused(Outcome::write_out)},
        {"the same file, OUT's flags unknown: refused",
         with(same(), [](auto& f) { f.out_flags = -1; }), refused(Outcome::write_out)},
        {"the same file that cannot seek: refused",
         with(same(),
              [](auto& f) {
                  f.in_at = f.out_at = -1;
                  f.in_unseekable = f.out_unseekable = true;
              }),
         refused(Outcome::write_out)},
        {"the same file, IN's offset below the first block: a read failure of IN",
         with(same(), [](auto& f) { f.in_at = kFirst - 1; }), refused(Outcome::read_in)},
        // A status that could not be had names its file.
        {"IN's fstat failed", TargetFacts{.first = kFirst}, refused(Outcome::read_in)},
        {"OUT's fstat failed", TargetFacts{.in_stat = true, .first = kFirst},
         refused(Outcome::write_out)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(target_from(c.facts), c.target);
    }
}

// A pipe's two ends, closed on the way out.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe()
    {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

// A regular file of kInSize bytes in the temporary folder, with as many
// descriptors on it as asked for; all closed and the file removed on the
// way out.
class ScratchFile {
public:
    ScratchFile()
    {
        char name[] = "/tmp/keyveil-target-XXXXXX";
        const int fd = ::mkstemp(name);
        EXPECT_GE(fd, 0);
        path_ = name;
        const std::string bytes(kInSize, 'x');
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    ~ScratchFile()
    {
        for (int fd : fds_)
            ::close(fd);
        ::unlink(path_.c_str());
    }
    int open(int flags, off_t at = 0)
    {
        const int fd = ::open(path_.c_str(), flags);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::lseek(fd, at, SEEK_SET), at);
        fds_.push_back(fd);
        return fd;
    }

private:
    std::string path_;
    std::vector<int> fds_;
};

// The facts are gathered from the right descriptor, and each in its place:
// a few real files, one per kind of answer.
TEST(Target, GatheredFromTheDescriptors)
{
    {
        SCOPED_TRACE("a pipe into a pipe");
        Pipe in, out;
        EXPECT_EQ(choose_target(in.fd[0], out.fd[1], false, 0), streamed(Target::at_its_offset));
    }
    {
        SCOPED_TRACE("a regular IN read from the shell's offset, into a pipe");
        ScratchFile file;
        Pipe out;
        EXPECT_EQ(choose_target(file.open(O_RDONLY, 700 + kFirst), out.fd[1], false, kFirst),
                  positional(Target::at_its_offset, 700));
    }
    {
        SCOPED_TRACE("distinct regular files");
        ScratchFile in, out;
        EXPECT_EQ(choose_target(in.open(O_RDONLY, kFirst), out.open(O_WRONLY), false, kFirst),
                  positional(Target::replaced));
    }
    {
        SCOPED_TRACE("the same file through two descriptors");
        ScratchFile file;
        EXPECT_EQ(choose_target(file.open(O_RDONLY, kFirst), file.open(O_RDWR), false, kFirst),
                  positional(Target::in_place));
    }
    {
        SCOPED_TRACE("the same file, appending");
        ScratchFile file;
        EXPECT_EQ(choose_target(file.open(O_RDONLY, kFirst), file.open(O_WRONLY | O_APPEND), true,
                                kFirst),
                  refused(Outcome::write_out));
    }
    {
        SCOPED_TRACE("the same file through one descriptor, moved on by the first read");
        ScratchFile file;
        const int fd = file.open(O_RDWR, kFirst);
        EXPECT_EQ(choose_target(fd, fd, true, kFirst), refused(Outcome::write_out));
    }
    {
        SCOPED_TRACE("IN not open");
        Pipe out;
        EXPECT_EQ(choose_target(-1, out.fd[1], false, 0), refused(Outcome::read_in));
    }
    {
        SCOPED_TRACE("OUT not open");
        Pipe in;
        EXPECT_EQ(choose_target(in.fd[0], -1, false, 0), refused(Outcome::write_out));
    }
}

}  // namespace
