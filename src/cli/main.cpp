// keyveil IN OUT KEY: XOR every byte of IN with a repeating KEY into OUT.

#include "apply_key.h"
#include "stop_signals.h"
#include "veil_file.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string.h>  // explicit_bzero

namespace {

// Prints one preformatted line (the format carries its own newline) on
// standard error and ends the run with status 1.
[[noreturn]] [[gnu::format(printf, 1, 2)]] void die(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::exit(1);
}

keyveil::Outcome run(const char* in_path, const char* out_path, char* key_arg)
{
    const std::size_t length = std::strlen(key_arg);
    const keyveil::Key key(std::span(reinterpret_cast<const unsigned char*>(key_arg), length));
    // The key now lives only in the expanded pattern: wipe it from the
    // argument vector so that the process list stops showing it while a long
    // run or a slow pipe keeps the process alive.
    explicit_bzero(key_arg, length);
    if (!key.ok())
        return keyveil::Outcome::out_of_memory;
    return keyveil::veil_file(in_path, out_path, key);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        die("Usage: %s <in file> <out file> <key>\n",
            argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "keyveil");
    const char* in_path = argv[1];
    const char* out_path = argv[2];
    if (argv[3][0] == '\0')
        die("Key must not be empty\n");
    // A file-size limit (ulimit -f) then fails the write that passes it,
    // and the run reports it and puts back what it must, instead of being
    // killed part-way.
    (void)std::signal(SIGXFSZ, SIG_IGN);

    switch (run(in_path, out_path, argv[3])) {
    case keyveil::Outcome::ok:
        return 0;
    case keyveil::Outcome::open_in:
        die("Failed to open file '%s'\n", in_path);
    case keyveil::Outcome::out_of_memory:
        die("Out of memory\n");
    case keyveil::Outcome::read_in:
        die("Failed to read file '%s'\n", in_path);
    case keyveil::Outcome::open_out:
        die("Failed to open file '%s'\n", out_path);
    case keyveil::Outcome::write_out:
        die("Failed to write file '%s'\n", out_path);
    case keyveil::Outcome::stopped:
        keyveil::end_by_stop_signal();
    }
    die("Failed to write file '%s'\n", out_path);  // unreachable: every outcome is handled
}
