#include "in_place_path.h"

namespace keyveil {

namespace {

constexpr InPlaceStep ask(Question question) noexcept
{
    return {std::nullopt, question};
}

constexpr InPlaceStep take(InPlacePath path) noexcept
{
    return {path, Question::status};
}

}  // namespace

InPlaceStep in_place_step(const FilesystemAnswers& a) noexcept
{
    // The clone path's needs, in the order they are asked; the first that
    // fails rules it out. btrfs clones nothing between a no-copy-on-write
    // file and any other.
    const struct {
        Answer answer;
        Answer allows;
        Question question;
    } clone_needs[] = {
        {a.status, Answer::yes, Question::status},
        {a.no_copy_on_write, Answer::no, Question::no_copy_on_write},
        {a.clones, Answer::yes, Question::clones},
        {a.directory, Answer::yes, Question::directory},
        {a.copy_files, Answer::yes, Question::copy_files},
        {a.room, Answer::yes, Question::room},
    };
    bool clone = true;
    for (const auto& need : clone_needs) {
        if (need.answer == Answer::unasked)
            return ask(need.question);
        if (need.answer != need.allows) {
            clone = false;
            break;
        }
    }
    if (clone)
        return take(InPlacePath::clone);

    // Overwriting the bytes where they lie must need no new blocks.
    if (!a.filesystem)
        return ask(Question::filesystem);
    if (*a.filesystem == kBcachefsMagic || *a.filesystem == kZfsMagic)
        return take(InPlacePath::refuse);
    if (*a.filesystem == kBtrfsMagic) {
        if (a.no_copy_on_write == Answer::unasked)
            return ask(Question::no_copy_on_write);
        if (a.no_copy_on_write == Answer::no)
            return take(InPlacePath::refuse);
    }
    if (a.shared_extents == Answer::unasked)
        return ask(Question::shared_extents);
    return take(a.shared_extents == Answer::yes ? InPlacePath::refuse : InPlacePath::overwrite);
}

}  // namespace keyveil
