/*
 * Turns the text of an strace log into a list of calls and answers questions about it by index. A
 * run is traced and parsed first; the searches then give positions in that list, and the two
 * ordinal functions turn a position into the count at which a fault can be injected. A position
 * holds only for the list it was found in.
 */
#include "strace_log.h"

#include "fault_support.h"

#include <map>
#include <regex>
#include <sstream>

namespace keyveil_test {

std::vector<TracedCall> traced_calls(const std::string& log)
{
    // The argument group is greedy, so the split falls at the last ") = " of the line: write(3,
    // "a) = b", 6) = 6 keeps the whole string in its arguments and gives 6 as the result.
    static const std::regex whole(R"(^(\d+) +(\w+)\((.*)\) += (.*)$)");
    static const std::regex unfinished(R"(^(\d+) +(\w+)\((.*) <unfinished \.\.\.>$)");
    static const std::regex resumed(R"(^(\d+) +<\.\.\. (\w+) resumed>(.*)\) += (.*)$)");
    std::vector<TracedCall> calls;
    std::map<std::string, std::size_t> pending;  // by thread
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, whole)) {
            calls.push_back({m[1], m[2], m[3], m[4]});
        } else if (std::regex_match(line, m, unfinished)) {
            // A call takes its place when it starts, not when it returns. The index is kept, not a
            // pointer, because push_back may move the elements.
            pending[m[1]] = calls.size();
            calls.push_back({m[1], m[2], m[3], ""});
        } else if (std::regex_match(line, m, resumed) && pending.count(m[1]) != 0) {
            TracedCall& call = calls[pending[m[1]]];
            call.args += m[3];
            call.result = m[4];
            pending.erase(m[1]);
        }
    }
    return calls;
}

std::vector<TracedCall> probe(const Scratch& dir, const std::vector<std::string>& args,
                              const std::string& calls)
{
    RunOptions options;
    options.cwd = dir.path();
    options.prefix = {"strace",         "-f", "-o",         dir / "probe.log", "-e",
                      "trace=" + calls, "-e", "signal=none"};
    options.env = {kNoLeakCheck};
    if (run_tool(args, options).status != 0)
        return {};
    return traced_calls(read_file(dir / "probe.log").value_or(""));
}

std::optional<std::size_t> find_call(const std::vector<TracedCall>& calls, std::size_t from,
                                     const std::function<bool(const TracedCall&)>& matches)
{
    for (std::size_t i = from; i < calls.size(); ++i)
        if (matches(calls[i]))
            return i;
    return std::nullopt;
}

std::optional<std::pair<std::size_t, std::string>> opened(const std::vector<TracedCall>& calls,
                                                          const std::string& path)
{
    // The quotes make the path match as a whole, so f does not match dir/f. A failed open returns
    // -1, which the search for a dash rules out.
    const auto at = find_call(calls, 0, [&](const TracedCall& c) {
        return c.name == "openat" && c.args.find("\"" + path + "\"") != std::string::npos &&
               c.result.find('-') == std::string::npos;
    });
    if (!at)
        return std::nullopt;
    return std::pair{*at, calls[*at].result};
}

bool on_descriptor(const TracedCall& call, const std::string& fd)
{
    // The comma keeps descriptor 3 from matching 30.
    return call.args.rfind(fd + ",", 0) == 0;
}

int strace_ordinal(const std::vector<TracedCall>& calls, std::size_t i)
{
    int n = 0;
    // Counts calls[i] itself, so the first is 1. For writes by threads A, B, A, the last is number
    // 2 here, as B's is left out.
    for (std::size_t j = 0; j <= i; ++j)
        n += calls[j].pid == calls[i].pid && calls[j].name == calls[i].name;
    return n;
}

int preload_ordinal(const std::vector<TracedCall>& calls, std::size_t from, std::size_t i)
{
    int n = 0;
    for (std::size_t j = from + 1; j <= i; ++j)
        n += calls[j].name == calls[i].name;
    return n;
}

}  // namespace keyveil_test
