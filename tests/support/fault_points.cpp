/*
 * Builds the text entries that tell the fault preload which call to disturb and how. Pass works
 * out, from IN's size and the path taken, which call carries a given block; Call pairs that number
 * with a kind of call and writes both out, and all_of joins entries into one string. The numbers
 * mirror the order in which a run makes its calls, so a change in that order has to be followed
 * here, or the faults land on other calls.
 */
#include "fault_points.h"

#include <stdexcept>

namespace keyveil_test {

namespace {

// libfiu's POSIX preload names its points so.
const char* point_names(Calls calls)
{
    switch (calls) {
    case Calls::open:
        return "posix/io/oc/open";
    case Calls::close:
        return "posix/io/oc/close";
    case Calls::read:
        return "posix/io/rw/read";
    case Calls::pread:
        return "posix/io/rw/pread";
    // Joined names share one count, so a block's read can be numbered without saying whether read
    // or pread brings it.
    case Calls::reads:
        return "posix/io/rw/read|posix/io/rw/pread";
    case Calls::pwrite:
        return "posix/io/rw/pwrite";
    case Calls::writes:
        return "posix/io/rw/write|posix/io/rw/pwrite";
    case Calls::ftruncate:
        return "posix/io/rw/ftruncate";
    case Calls::malloc:
        return "libc/mm/malloc";
    }
    return "";
}

// The points that make each of `calls` move fewer bytes than asked.
std::string short_names(Calls calls)
{
    // The joined kinds are spelled out below because the suffix belongs on each name; appended to
    // the joined string it would reach only the last.
    switch (calls) {
    case Calls::read:
    case Calls::pread:
    case Calls::pwrite:
        return std::string(point_names(calls)) += "/reduce";
    case Calls::reads:
        return "posix/io/rw/read/reduce|posix/io/rw/pread/reduce";
    case Calls::writes:
        return "posix/io/rw/write/reduce|posix/io/rw/pwrite/reduce";
    default:
        throw std::invalid_argument("only reads and writes can be cut short");
    }
}

}  // namespace

Call::Call(Calls calls, std::size_t number) : calls_(calls), number_(number)
{
    if (number == 0)
        throw std::invalid_argument("calls are counted from 1");
}

std::string Call::at() const
{
    std::string point = point_names(calls_);
    point += ':';
    point += std::to_string(number_);
    return point;
}

std::string Call::entry(const std::string& names, std::size_t count,
                        const std::string& action) const
{
    // The third read failing twice with error 5 is posix/io/rw/read:3:2:5. A count of 0 stands for
    // every call from that number on.
    return names + ":" + std::to_string(number_) + ":" + std::to_string(count) + ":" + action;
}

std::string Call::fails(int error, std::size_t times) const
{
    // Passed through, 0 would turn into the endless form without the caller asking for it.
    if (times == 0)
        throw std::invalid_argument("fails_from() fails every call from one on");
    return entry(point_names(calls_), times, std::to_string(error));
}

std::string Call::fails_from(int error) const
{
    return entry(point_names(calls_), 0, std::to_string(error));
}

std::string Call::raises(int sig) const
{
    return entry(point_names(calls_), 1, "sig" + std::to_string(sig));
}

std::string Call::cut_short() const
{
    return entry(short_names(calls_), 1, "0");
}

std::string Call::cut_short_from() const
{
    return entry(short_names(calls_), 0, "0");
}

Call first(Calls calls)
{
    return Call(calls, 1);
}

std::string all_of(std::initializer_list<std::string> entries)
{
    std::string all;
    // The separator goes before an entry only once something stands in front of it, so a single
    // entry comes out unchanged and an empty list gives an empty string.
    for (const auto& entry : entries)
        all += (all.empty() ? "" : ";") + entry;
    return all;
}

Pass::Pass(std::uint64_t size, Path path) : size_(size), path_(path)
{
    // blocks() subtracts one from the size, which would wrap around at 0.
    if (size == 0)
        throw std::invalid_argument("an empty IN has no blocks");
}

std::size_t Pass::blocks() const
{
    // Counted from the last byte, so a size of exactly two blocks gives 2 and one byte more gives
    // 3.
    return block_at(size_ - 1);
}

std::size_t Pass::block_at(std::uint64_t offset) const
{
    return static_cast<std::size_t>(offset / keyveil::kBlockSize) + 1;
}

// Hands the block back so that the range check can stand inside the expression that uses it.
std::size_t Pass::checked(std::size_t block) const
{
    if (block == 0 || block > blocks())
        throw std::invalid_argument("block " + std::to_string(block) + " of " +
                                    std::to_string(blocks()));
    return block;
}

// Among all the reads: the first block's read(2) first, then in place its
// second read, then one for each later block.
std::size_t Pass::read_number(std::size_t block) const
{
    if (checked(block) == 1)
        return 1;
    // In place, block 1 takes reads 1 and 2, so block 2 is read 3; into a new OUT block 2 is read
    // 2.
    return block + (path_ == Path::in_place ? 1 : 0);
}

Call Pass::read_of(std::size_t block) const
{
    return Call(Calls::reads, read_number(block));
}

// Block 3 is pread 3 in place (read 4, less the one read(2)) and pread 2 into a new OUT.
Call Pass::pread_of(std::size_t block) const
{
    if (checked(block) == 1 && path_ != Path::in_place)
        throw std::invalid_argument("into a new OUT the first block is read with read(2) alone");
    // Every read but the first block's read(2) is a pread.
    return Call(Calls::pread, block == 1 ? 1 : read_number(block) - 1);
}

Call Pass::first_read() const
{
    return first(Calls::read);
}

// A file of one block is read twice in place, its end found each time:
// those reads are not told apart here.
void Pass::past_the_first() const
{
    if (blocks() < 2)
        throw std::invalid_argument("the end of a file of one block is not counted here");
}

Call Pass::read_ending_last_block() const
{
    past_the_first();
    if (size_ % keyveil::kBlockSize == 0)
        throw std::invalid_argument("the last block is whole: one read brings it");
    // A partial last block comes back short, and the read after it finds the end. With two and a
    // half blocks into a new OUT, that is read 4.
    return read_of(blocks()).next();
}

Call Pass::read_past_last_block() const
{
    past_the_first();
    const Call last = read_of(blocks());
    // A whole last block needs no ending read, so two blocks into a new OUT give read 3 here,
    // while two and a half give read 5.
    return size_ % keyveil::kBlockSize == 0 ? last.next() : last.next().next();
}

Call Pass::write_of(std::size_t block) const
{
    // Unlike the reads, writes need no shift in place: block K is write K on both paths.
    return Call(Calls::writes, checked(block));
}

Call Pass::pwrite_of(std::size_t block) const
{
    return Call(Calls::pwrite, checked(block));
}

Call Pass::open_of_in() const
{
    return first(Calls::open);
}

Call Pass::open_of_out() const
{
    return first(Calls::open).next();
}

Call Pass::open_again_in_place() const
{
    if (path_ != Path::in_place)
        throw std::invalid_argument("into a new OUT no file is opened again");
    // The third open of the run, after those of IN and OUT.
    return open_of_out().next();
}

Call Pass::close_of_out() const
{
    // OUT is closed before IN, the reverse of the order in which they are opened.
    return first(Calls::close);
}

Call Pass::close_of_in() const
{
    if (path_ == Path::in_place)
        throw std::invalid_argument("in place the descriptor the run locks is closed between");
    return first(Calls::close).next();
}

}  // namespace keyveil_test
