// fault_point: prints a fault preload entry for a shell script, computed
// as the C++ tests compute theirs (fault_points.h).
//
//   fault_point SIZE PATH CALL [ACTION [TIMES]]
//     SIZE    IN's length in bytes
//     PATH    new-out or in-place
//     CALL    read:K, pread:K, write:K or pwrite:K (the call that carries
//             block K, counted from 1, or "last"), read:ending-last,
//             read:past-last, open:in, open:out, open:again (in place)
//     ACTION  fail:ERRNO or raise:SIGNAL (a number, or a name such as EIO
//             or SIGKILL); left out, only "point:N" is printed
//     TIMES   how many calls from it fail (1 if left out; 0: every one)
//
// fault_point 41943040 in-place write:40 raise:SIGKILL prints
// posix/io/rw/write|posix/io/rw/pwrite:40:1:sig9.

#include "fault_points.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using namespace keyveil_test;

struct Named {
    const char* name;
    int value;
};

const Named kErrors[] = {{"EPERM", EPERM},   {"EINTR", EINTR},   {"EIO", EIO},
                         {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"ENOSPC", ENOSPC}};
const Named kSignals[] = {{"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT},
                          {"SIGKILL", SIGKILL}, {"SIGUSR1", SIGUSR1}, {"SIGTERM", SIGTERM},
                          {"SIGSTOP", SIGSTOP}, {"SIGCONT", SIGCONT}};

std::size_t number(const std::string& word)
{
    std::size_t used = 0;
    const unsigned long long n = std::stoull(word, &used);
    if (used != word.size())
        throw std::invalid_argument("not a number: " + word);
    return static_cast<std::size_t>(n);
}

template <std::size_t N>
int value_of(const std::string& word, const Named (&names)[N])
{
    for (const auto& named : names)
        if (word == named.name)
            return named.value;
    return static_cast<int>(number(word));
}

Call call_of(const Pass& pass, const std::string& word)
{
    const std::size_t colon = word.find(':');
    const std::string kind = word.substr(0, colon);
    const std::string which = colon == std::string::npos ? "" : word.substr(colon + 1);
    if (kind == "open" && which == "in")
        return pass.open_of_in();
    if (kind == "open" && which == "out")
        return pass.open_of_out();
    if (kind == "open" && which == "again")
        return pass.open_again_in_place();
    if (kind == "read" && which == "ending-last")
        return pass.read_ending_last_block();
    if (kind == "read" && which == "past-last")
        return pass.read_past_last_block();
    const std::size_t block = which == "last" ? pass.blocks() : number(which);
    if (kind == "read")
        return pass.read_of(block);
    if (kind == "pread")
        return pass.pread_of(block);
    if (kind == "write")
        return pass.write_of(block);
    if (kind == "pwrite")
        return pass.pwrite_of(block);
    throw std::invalid_argument("no such call: " + word);
}

std::string point(int argc, char** argv)
{
    const std::string path = argv[2];
    if (path != "new-out" && path != "in-place")
        throw std::invalid_argument("PATH is new-out or in-place, not " + path);
    const Pass pass(number(argv[1]), path == "in-place" ? Path::in_place : Path::new_out);
    const Call call = call_of(pass, argv[3]);
    if (argc == 4)
        return call.at();
    const std::string action = argv[4];
    const std::size_t times = argc == 6 ? number(argv[5]) : 1;
    if (action.rfind("fail:", 0) == 0) {
        const int error = value_of(action.substr(5), kErrors);
        return times == 0 ? call.fails_from(error) : call.fails(error, times);
    }
    if (action.rfind("raise:", 0) == 0 && times == 1)
        return call.raises(value_of(action.substr(6), kSignals));
    throw std::invalid_argument("ACTION is fail:ERRNO or raise:SIGNAL (raised once), not " +
                                action);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 6) {
        std::fputs("usage: fault_point SIZE new-out|in-place CALL [ACTION [TIMES]]\n", stderr);
        return 2;
    }
    try {
        std::printf("%s\n", point(argc, argv).c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fault_point: %s\n", e.what());
        return 2;
    }
}
