// Where the tests' preloads strike a run of the tool: the fault preload's
// KEYVEIL_FAULTS entries (support/nth_fault.c), and the pwrite counts of
// the hold and real-fault preloads. Each point is computed from what it
// means (which block's read or write, into a new OUT or in place), so that
// how the tool's calls are counted is told here once.
//
// A pass moves one kBlockSize block a call, in order from byte 0. IN's
// first block is read with read(2) before OUT is opened; in place it is
// read again, with pread(2), once the run has its turn on the file, so
// every later read counts one more there. Each later block is read with
// one call (read(2) or pread(2) in the single stream, pread(2) in the
// parallel pass and in place); a short last block takes a second read,
// which finds that IN ends there; the single stream then reads once more
// after the last block's write, and finds nothing (the parallel pass does
// so only after a whole last block). Block N is written by write N
// (write(2) or pwrite(2)), into a new OUT and in place alike.
#pragma once

#include "block.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace keyveil_test {

// The file most fault tests run over: five blocks, the last one short.
inline constexpr std::size_t kFiveBlocks = 4 * keyveil::kBlockSize + 1000;

// The calls a point counts: where it names several functions, their calls
// share one count, across all the tool's threads.
enum class Calls {
    open,       // open(2): IN's, OUT's, and in place the file's again
    close,      // close(2): into a new OUT, OUT's is the first, IN's the second
    read,       // read(2) alone: a file's first block, or a pipe's every read
    pread,      // pread(2): a file's reads after its first block's
    reads,      // read(2) and pread(2)
    pwrite,     // pwrite(2)
    writes,     // write(2) and pwrite(2)
    ftruncate,  // ftruncate(2)
    malloc,     // malloc(3)
};

// The `number`th call of `calls`, counted from 1; what befalls it, as one
// KEYVEIL_FAULTS entry ("point:number:count:action").
class Call {
public:
    Call(Calls calls, std::size_t number);
    std::size_t number() const { return number_; }
    Call next() const { return Call(calls_, number_ + 1); }
    // "point:number", for a caller that adds the rest.
    std::string at() const;

    // This call and the `times` - 1 after it fail with `error`.
    std::string fails(int error, std::size_t times = 1) const;
    // This call and every later one fail with `error`.
    std::string fails_from(int error) const;
    // Signal `sig` is raised inside this call, which then goes through.
    std::string raises(int sig) const;
    // This call moves fewer bytes than asked (a write or read point).
    std::string cut_short() const;
    // This call and every later one move fewer bytes than asked.
    std::string cut_short_from() const;

private:
    std::string entry(const std::string& names, std::size_t count, const std::string& action) const;
    Calls calls_;
    std::size_t number_;
};

// The first call of `calls`.
Call first(Calls calls);

// Several entries for one run, in the preload's form ("a;b").
std::string all_of(std::initializer_list<std::string> entries);

enum class Path {
    new_out,   // OUT another file than IN
    in_place,  // OUT is IN
};

// The calls of one run over IN of `size` bytes. Each function throws
// std::invalid_argument for a call the run does not make.
class Pass {
public:
    Pass(std::uint64_t size, Path path);
    std::size_t blocks() const;
    // The block, counted from 1, that holds byte `offset`.
    std::size_t block_at(std::uint64_t offset) const;

    // The read that brings `block`, among all the reads (block 1's first
    // read is its read(2)).
    Call read_of(std::size_t block) const;
    // The read that brings `block`, among the preads: a block past the
    // first, or in place the first block's second read.
    Call pread_of(std::size_t block) const;
    // The first block's read(2).
    Call first_read() const;
    // A short last block's second read, which finds that IN ends there.
    Call read_ending_last_block() const;
    // The read after the last block's write, which finds nothing more: the
    // single stream's, or the parallel pass's after a whole last block.
    // Both for files of two blocks or more.
    Call read_past_last_block() const;

    // The write of `block`, among all the writes, and among the pwrites.
    Call write_of(std::size_t block) const;
    Call pwrite_of(std::size_t block) const;

    Call open_of_in() const;
    Call open_of_out() const;
    // In place, the open of the file again (read and write) with which the
    // run takes its turn on it.
    Call open_again_in_place() const;
    Call close_of_out() const;
    Call close_of_in() const;

private:
    std::size_t read_number(std::size_t block) const;
    std::size_t checked(std::size_t block) const;
    void past_the_first() const;
    std::uint64_t size_;
    Path path_;
};

}  // namespace keyveil_test
