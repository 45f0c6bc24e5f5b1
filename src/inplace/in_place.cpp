#include "in_place.h"

#include "clone_rewrite.h"
#include "in_place_path.h"
#include "no_copy_on_write.h"
#include "overwrite_allocates.h"
#include "overwrite_in_place.h"
#include "privileges_back.h"

#include <cstdint>

namespace keyveil {

namespace {

// The file's own answers to the choice's questions; the clone path's copy
// is made as they are asked.
class FileAnswers {
public:
    FileAnswers(const InPlace& job, CloneCopy& clone) noexcept : job_(job), clone_(clone) {}

    bool status() noexcept { return clone_.read_status(job_.out); }
    bool no_copy_on_write() noexcept { return marked_no_copy_on_write(job_.out); }
    bool clones() noexcept { return can_clone(job_.in, job_.out); }
    bool directory() noexcept { return clone_.find_directory(job_); }
    bool copy_files() noexcept { return clone_.make_files(); }
    bool room() noexcept { return clone_.reserve_room(); }
    // Asked first once the clone path is out: what was made of its copy
    // goes before the overwrite is weighed.
    std::uint32_t filesystem() noexcept
    {
        clone_.drop();
        return filesystem_type(job_.out);
    }
    bool shared_extents() noexcept { return has_shared_extents(job_.out); }

private:
    const InPlace& job_;
    CloneCopy& clone_;
};

}  // namespace

PassRecord rewrite_in_place(const InPlace& job) noexcept
{
    // The copy lives to the end of the clone path, past the spare's last
    // use (the undo's clone-back in swap_contents).
    CloneCopy clone;
    FileAnswers answers(job, clone);
    switch (choose_in_place_path(answers)) {
    case InPlacePath::clone:
        // The clone path gives back what its last step took (swap_contents.h).
        return rewrite_by_clone(job, clone);
    case InPlacePath::refuse:
        return {Outcome::write_out};
    case InPlacePath::overwrite:
        break;
    }
    // A write takes the file's privileges (privileges.h): recorded just
    // before the overwrite, given back after. It is counted as written: one
    // refused before its first write finds the file as recorded, with
    // nothing missing.
    const Privileges privileges = record_privileges(job.out);
    PassRecord record = overwrite_in_place(job);
    record.outcome =
        with_privileges_back(job.out, privileges, Wrote::yes, record.outcome, SyncAfter::no);
    return record;
}

}  // namespace keyveil
