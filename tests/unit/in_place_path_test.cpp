// How a file is rewritten in place, from what its filesystem answers: the
// path taken, and which questions were asked on the way (asking costs: a
// copy's room reserved, the extent map walked).

#include "in_place_path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace keyveil {

// Names, not bytes, in a failure's message.
void PrintTo(Question q, std::ostream* os)
{
    // Indexed by the enumerator's value, so the names must stand in the order Question declares
    // them. A new enumerator needs its name here as well, or the lookup reads the wrong entry or
    // runs past the array.
    static const char* const names[] = {"status",     "no_copy_on_write", "clones",
                                        "directory",  "copy_files",       "room",
                                        "filesystem", "shared_extents"};
    *os << names[static_cast<int>(q)];
}

void PrintTo(InPlacePath path, std::ostream* os)
{
    // The same rule holds here: the order has to match InPlacePath.
    static const char* const names[] = {"clone", "overwrite", "refuse"};
    *os << names[static_cast<int>(path)];
}

}  // namespace keyveil

namespace {

using keyveil::choose_in_place_path;
using keyveil::InPlacePath;
using keyveil::Question;

constexpr std::uint32_t kExt4 = 0xef53;
constexpr std::uint32_t kXfs = 0x58465342;
// Taken from the header so that the cases use the very value the code under test compares with.
constexpr std::uint32_t kBtrfs = keyveil::kBtrfsMagic;

// What the file's filesystem would answer to each question.
struct Answers {
    // The defaults describe a filesystem where cloning succeeds at every step, so a case names
    // only the answers that differ and {} is the plain clone. Designated initializers must follow
    // the order of these members, which is why .can_clone comes before .type and .shared last.
    bool status_read = true;
    bool marked = false;
    bool can_clone = true;
    bool directory_found = true;
    bool files_made = true;
    bool has_room = true;
    std::uint32_t type = kXfs;
    bool shared = false;
};

// Answers as `truth` says, and notes each question asked.
struct Filesystem {
    // Only a reference is kept, so the Answers must outlive this object; in the test they belong
    // to the table of cases.
    const Answers& truth;
    // Keeps order and repeats: a question asked twice appears twice and fails the comparison.
    std::vector<Question> asked{};

    // Filesystem derives from no interface, so choose_in_place_path reaches these methods by their
    // names alone; renaming one breaks the build of this test.
    bool status() { return note(Question::status, truth.status_read); }
    bool no_copy_on_write() { return note(Question::no_copy_on_write, truth.marked); }
    bool clones() { return note(Question::clones, truth.can_clone); }
    bool directory() { return note(Question::directory, truth.directory_found); }
    bool copy_files() { return note(Question::copy_files, truth.files_made); }
    bool room() { return note(Question::room, truth.has_room); }
    std::uint32_t filesystem()
    {
        // Does not go through note(), whose bool would turn the filesystem's number into 1.
        asked.push_back(Question::filesystem);
        return truth.type;
    }
    bool shared_extents() { return note(Question::shared_extents, truth.shared); }

    bool note(Question q, bool answer)
    {
        asked.push_back(q);
        return answer;
    }
};

// The path alone would not show a wasted question, so each case also fixes the exact list that
// leads to it.
struct PathCase {
    const char* name;
    Answers fs;
    InPlacePath path;
    std::vector<Question> asked;
};

TEST(InPlacePath, FromWhatTheFilesystemAnswers)
{
    using Q = Question;
    // Each step is asked only after the one before it allowed the clone to go on, with the room
    // last, once the copy's files exist. A failure at any step cuts the list there and turns to
    // the questions of the overwrite.
    const std::vector<Q> clone_asks = {Q::status,    Q::no_copy_on_write, Q::clones,
                                       Q::directory, Q::copy_files,       Q::room};
    // Without clones the directory, the files and the room are not asked about. The filesystem's
    // type comes before the shared extents, because some types are refused on the type alone and
    // the map need not be walked.
    const std::vector<Q> ext4_asks = {Q::status, Q::no_copy_on_write, Q::clones, Q::filesystem,
                                      Q::shared_extents};
    // The mark matters twice. It rules out cloning: a marked btrfs file skips the clone question,
    // goes on to the type and the extents, and is overwritten if nothing is shared. It is also
    // what lets btrfs be overwritten at all. When the status was unreadable the mark has not been
    // asked yet, so it is asked after the type, and only for btrfs: ext4 in the same state goes
    // straight to the extents.
    const std::vector<PathCase> cases = {
        {"xfs with reflink: cloned, the extent map never walked",
         {},
         InPlacePath::clone,
         clone_asks},
        {"btrfs: cloned", {.type = kBtrfs}, InPlacePath::clone, clone_asks},
        {"cloned even where extents are shared (a snapshot)",
         {.shared = true},
         InPlacePath::clone,
         clone_asks},
        {"ext4: overwritten, no copy made",
         {.can_clone = false, .type = kExt4},
         InPlacePath::overwrite,
         ext4_asks},
        {"no clones, extents shared: refused",
         {.can_clone = false, .type = kExt4, .shared = true},
         InPlacePath::refuse,
         ext4_asks},
        {"filesystem unknown, no clones: overwritten",
         {.can_clone = false, .type = 0},
         InPlacePath::overwrite,
         ext4_asks},
        {"btrfs, marked: overwritten, the mark asked once",
         {.marked = true, .type = kBtrfs},
         InPlacePath::overwrite,
         {Q::status, Q::no_copy_on_write, Q::filesystem, Q::shared_extents}},
        {"btrfs, marked, in a snapshot: refused",
         {.marked = true, .type = kBtrfs, .shared = true},
         InPlacePath::refuse,
         {Q::status, Q::no_copy_on_write, Q::filesystem, Q::shared_extents}},
        {"btrfs, unmarked, no directory for the copy: refused without the extent map",
         {.directory_found = false, .type = kBtrfs},
         InPlacePath::refuse,
         {Q::status, Q::no_copy_on_write, Q::clones, Q::directory, Q::filesystem}},
        {"btrfs, status unreadable: the mark asked for the overwrite",
         {.status_read = false, .type = kBtrfs},
         InPlacePath::refuse,
         {Q::status, Q::filesystem, Q::no_copy_on_write}},
        {"btrfs, status unreadable, marked: overwritten",
         {.status_read = false, .marked = true, .type = kBtrfs},
         InPlacePath::overwrite,
         {Q::status, Q::filesystem, Q::no_copy_on_write, Q::shared_extents}},
        {"ext4, status unreadable: overwritten",
         {.status_read = false, .can_clone = false, .type = kExt4},
         InPlacePath::overwrite,
         {Q::status, Q::filesystem, Q::shared_extents}},
        {"xfs, no directory for the copy: overwritten",
         {.directory_found = false},
         InPlacePath::overwrite,
         {Q::status, Q::no_copy_on_write, Q::clones, Q::directory, Q::filesystem,
          Q::shared_extents}},
        {"xfs, the copy cannot be made: overwritten",
         {.files_made = false},
         InPlacePath::overwrite,
         {Q::status, Q::no_copy_on_write, Q::clones, Q::directory, Q::copy_files, Q::filesystem,
          Q::shared_extents}},
        {"xfs, no room for the copy: overwritten",
         {.has_room = false},
         InPlacePath::overwrite,
         {Q::status, Q::no_copy_on_write, Q::clones, Q::directory, Q::copy_files, Q::room,
          Q::filesystem, Q::shared_extents}},
        {"xfs, no room for the copy, a reflinked file: refused",
         {.has_room = false, .shared = true},
         InPlacePath::refuse,
         {Q::status, Q::no_copy_on_write, Q::clones, Q::directory, Q::copy_files, Q::room,
          Q::filesystem, Q::shared_extents}},
        {"bcachefs: refused without the extent map",
         {.can_clone = false, .type = keyveil::kBcachefsMagic},
         InPlacePath::refuse,
         {Q::status, Q::no_copy_on_write, Q::clones, Q::filesystem}},
        {"ZFS: refused without the extent map",
         {.can_clone = false, .type = keyveil::kZfsMagic},
         InPlacePath::refuse,
         {Q::status, Q::no_copy_on_write, Q::clones, Q::filesystem}},
        {"ZFS, marked: refused",
         {.marked = true, .type = keyveil::kZfsMagic},
         InPlacePath::refuse,
         {Q::status, Q::no_copy_on_write, Q::filesystem}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case so that `asked` starts empty.
        Filesystem fs{c.fs};
        // Has to run before the next check, since this call is what fills `asked`.
        EXPECT_EQ(choose_in_place_path(fs), c.path);
        // Compares the full sequence, so one extra, missing, repeated or reordered question fails
        // even when the path chosen is right.
        EXPECT_EQ(fs.asked, c.asked);
    }
}

}  // namespace
