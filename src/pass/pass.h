// The one pass every target uses: IN's bytes from a start, transformed
// with the key from position 0, written to OUT in order from a start.
#pragma once

#include "pass_job.h"

#include <cstddef>
#include <cstdint>

namespace keyveil {

// Writes to OUT the caller's first block (job.first bytes, as read), then
// every later byte of IN up to its end, each XORed with the key as the
// bytes of one run from key position 0, in memory bounded by a few blocks.
// IN is read to its real end: a file that grows meanwhile is followed, one
// that shrinks ends there; job.in_length only picks how the bytes move.
// OUT gets them strictly in order, so whatever ends the pass it holds the
// first record.written bytes of the result from job.out_at; with
// job.bounded_by_size no write goes past where the file ends at the time
// (record.shrank). The caller's block is written over. Ends `read_in` or
// `write_out` at the first failure on that file, and `stopped` before the
// next write once a stop signal was caught (stop_signals.h): a signal
// during the very last write lets it end ok. Putting back or cutting back
// what reached OUT is the caller's, from the record. Into a distinct OUT
// from a file mostly on the disk, the pages of IN that the pass brought
// into memory are let go behind it (cache_neutral_reader.h), and where OUT is
// written by offset and IN is large beside memory, the pages it wrote too
// (written_page_hand_back.h); pages other programs had in memory stay.
PassRecord run_pass(const PassJob& job) noexcept;

}  // namespace keyveil
