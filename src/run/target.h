// The target of a run: how OUT is written, and from where IN is read,
// chosen from what the two descriptors say about their files.
#pragma once

#include "outcome.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace keyveil {

// Built with designated initialisers; one whose kind was never set is a
// refusal, and a refusal is a failure unless it names another.
struct Target {
    enum Kind {
        refused,
        in_place,       // OUT is IN: rewritten where IN's bytes lie
        replaced,       // a distinct regular OUT opened by its path: emptied,
                        // then written by offset from its start
        at_its_offset,  // anything else: OUT written where it stands, never
                        // truncated, by whichever pass suits the files
    } kind = refused;
    Outcome refusal = Outcome::write_out;  // refused: the failure that names the file at fault
    bool in_positional = false;            // a regular IN, read on with pread
    std::uint64_t in_start = 0;            // its offset before the first block
    std::uint64_t in_size = 0;             // its size when measured, once for the whole run
    bool out_empty = false;                // replaced: OUT holds nothing to truncate

    bool operator==(const Target&) const = default;
};

// What the two descriptors said, as plain values. What was not asked
// keeps its default: the asking ends with a failed fstat or a refused
// offset of IN, an offset is asked only of a regular file, OUT's only where
// the choice looks at it, and OUT's flags only of the very file IN is.
struct TargetFacts {
    bool in_stat = false;   // IN's fstat succeeded
    bool out_stat = false;  // OUT's fstat succeeded
    bool in_regular = false;
    bool out_regular = false;
    bool same_file = false;       // same device and inode
    std::uint64_t in_size = 0;    // by IN's fstat
    std::uint64_t out_size = 0;   // by OUT's fstat
    off_t in_at = -1;             // where IN stands, or -1 where that failed
    bool in_unseekable = false;   // it failed with ESPIPE: IN cannot seek at all
    std::size_t first = 0;        // bytes already read from IN
    bool out_from_shell = false;  // OUT is a descriptor of the shell's
    off_t out_at = -1;            // where OUT stands, or -1
    bool out_unseekable = false;
    int out_flags = -1;  // OUT's status flags (F_GETFL), or -1
};

// The choice, a function of the facts alone:
//  - IN's or OUT's status unknown: refused, naming that file;
//  - a regular IN whose offset is unknown, or below the `first` bytes read
//    from it: refused, naming IN; one that cannot seek is read as a stream;
//  - OUT not a regular file: at_its_offset;
//  - a distinct regular OUT: at_its_offset if it is the shell's or cannot
//    seek, refused (naming OUT) if its offset is unknown, else replaced;
//  - the very file IN is: in_place where OUT stands at IN's first byte and
//    does not append (else it would overwrite bytes not read yet, or feed
//    the file its own output without end); refused, naming OUT, otherwise.
Target target_from(const TargetFacts& facts) noexcept;

// The choice for descriptors `in` and `out`, `first` bytes having been
// read from IN already: asks them (fstat, lseek, fcntl) what target_from
// needs, and only that.
Target choose_target(int in, int out, bool out_from_shell, std::size_t first) noexcept;

}  // namespace keyveil
