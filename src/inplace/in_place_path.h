// Which way a file is rewritten in place, from what its filesystem answers.
#pragma once

#include <cstdint>
#include <optional>

namespace keyveil {

enum class InPlacePath : unsigned char {
    clone,      // through a transformed copy cloned in (clone_rewrite.h)
    overwrite,  // block over block where the bytes lie (overwrite_in_place.h)
    refuse,     // neither: an overwrite would need new blocks
};

// What the choice asks about the file, one question at a time: nothing is
// asked that the answers so far make moot (a copy's room reserved where
// the filesystem cannot clone, the extent map walked where the clone path
// is taken).
enum class Question : unsigned char {
    status,            // can the file's status be read
    no_copy_on_write,  // is the file marked no-copy-on-write (chattr +C)
    clones,            // can its filesystem clone extents between it and another file
    directory,         // is there a directory on its filesystem for the copy
    copy_files,        // can the unnamed copy and its spare be made there
    room,              // is there room reserved for the whole copy
    filesystem,        // which filesystem it is on (statfs's f_type)
    shared_extents,    // does any extent of it belong to another file or snapshot too
};

enum class Answer : unsigned char { unasked, no, yes };

struct FilesystemAnswers {
    Answer status = Answer::unasked;
    Answer no_copy_on_write = Answer::unasked;
    Answer clones = Answer::unasked;
    Answer directory = Answer::unasked;
    Answer copy_files = Answer::unasked;
    Answer room = Answer::unasked;
    std::optional<std::uint32_t> filesystem;  // unasked; 0 where it cannot be read
    Answer shared_extents = Answer::unasked;
};

// Filesystems that write every change to new blocks (f_type is as wide as
// a long; these are 32 bits): btrfs unless the file is marked
// no-copy-on-write, bcachefs and ZFS always.
inline constexpr std::uint32_t kBtrfsMagic = 0x9123683e;
inline constexpr std::uint32_t kBcachefsMagic = 0xca451a4e;
inline constexpr std::uint32_t kZfsMagic = 0x2fc12fc1;

// The path, once the answers decide it; else the question to ask next.
struct InPlaceStep {
    std::optional<InPlacePath> path;
    Question ask = Question::status;
};

// The clone path where every one of its answers allows it; else an
// overwrite where that needs no new blocks but for holes: on a filesystem
// that writes in place, or on btrfs for a marked file, and with no extent
// shared; else refused.
InPlaceStep in_place_step(const FilesystemAnswers& answers) noexcept;

// Asks `fs` each question in_place_step asks, in turn, until the path is
// decided; each question is asked at most once. `fs` has one member
// function per question, named as it is, returning bool (filesystem():
// the f_type, 0 where it cannot be read).
template <typename Filesystem>
InPlacePath choose_in_place_path(Filesystem& fs) noexcept
{
    const struct {
        Question question;
        Answer FilesystemAnswers::*answer;
        bool (Filesystem::*ask)();
    } yes_or_no[] = {
        {Question::status, &FilesystemAnswers::status, &Filesystem::status},
        {Question::no_copy_on_write, &FilesystemAnswers::no_copy_on_write,
         &Filesystem::no_copy_on_write},
        {Question::clones, &FilesystemAnswers::clones, &Filesystem::clones},
        {Question::directory, &FilesystemAnswers::directory, &Filesystem::directory},
        {Question::copy_files, &FilesystemAnswers::copy_files, &Filesystem::copy_files},
        {Question::room, &FilesystemAnswers::room, &Filesystem::room},
        {Question::shared_extents, &FilesystemAnswers::shared_extents, &Filesystem::shared_extents},
    };
    FilesystemAnswers a;
    for (;;) {
        const InPlaceStep step = in_place_step(a);
        if (step.path)
            return *step.path;
        if (step.ask == Question::filesystem)
            a.filesystem = fs.filesystem();
        for (const auto& q : yes_or_no)
            if (q.question == step.ask)
                a.*q.answer = (fs.*q.ask)() ? Answer::yes : Answer::no;
    }
}

}  // namespace keyveil
