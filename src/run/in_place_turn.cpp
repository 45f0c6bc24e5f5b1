#include "in_place_turn.h"

#include "block.h"
#include "fd_io.h"
#include "stop_signals.h"

#include <sys/types.h>

namespace keyveil {

Outcome take_turn(FileLock& lock, Target& target, int in, int out, const char* out_path,
                  bool out_from_shell, std::size_t read_first, unsigned char* block,
                  std::size_t& first) noexcept
{
    // From here on a stop signal ends the run through its outcome: while
    // waiting, with the file untouched.
    catch_stop_signals();
    if (lock.take(out, out_path) == FileLock::Result::stopped)
        return Outcome::stopped;
    target = choose_target(in, out, out_from_shell, read_first);
    if (target.kind != Target::in_place)
        return target.kind == Target::refused ? target.refusal : Outcome::write_out;
    const ssize_t got = pread_some(in, block, kBlockSize, target.in_start);
    if (got < 0)
        return Outcome::read_in;
    first = static_cast<std::size_t>(got);
    return Outcome::ok;
}

}  // namespace keyveil
