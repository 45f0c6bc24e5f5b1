// The counts the fault tests strike by (support/fault_points) hold for the
// tool: under strace, each call a point names carries the block it says.
// A read or write more or fewer in the tool fails this first, naming the
// call, and fault_points.cpp is the one place to bring up to date.

#include "fault_points.h"
#include "fault_support.h"
#include "fault_tables.h"
#include "strace_log.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace keyveil_test;
using keyveil::kBlockSize;

const std::string kKey = "points key";

// The traced calls the preload would count for a point of `names`, from
// IN's open on (the dynamic loader's calls come before it and do not go
// through libc).
std::vector<TracedCall> counted(const std::vector<TracedCall>& calls, std::size_t from,
                                const std::vector<std::string>& names)
{
    std::vector<TracedCall> kept;
    for (std::size_t i = from + 1; i < calls.size(); ++i)
        if (std::find(names.begin(), names.end(), calls[i].name) != names.end())
            kept.push_back(calls[i]);
    return kept;
}

// The file offset a pread64 or pwrite64 was given, as strace shows it; ""
// for a call that takes none.
std::string offset_of(const TracedCall& call)
{
    if (call.name == "pread64" || call.name == "pwrite64")
        return call.args.substr(call.args.rfind(", ") + 2);
    return "";
}

// Checks that call `call` of `kept` (counted from 1) is on descriptor `fd`
// at `offset` ("" for read(2) and write(2)), and brought or wrote bytes,
// or none if `empty`. `spread` calls either way are taken too: two threads
// that read blocks in turn may enter their reads in either order.
::testing::AssertionResult carries(const std::vector<TracedCall>& kept, const Call& call,
                                   const std::string& fd, const std::string& offset,
                                   bool empty = false, std::size_t spread = 0)
{
    const std::size_t at = call.number() - 1;
    if (at >= kept.size())
        return ::testing::AssertionFailure()
               << call.at() << ": the run made " << kept.size() << " such calls";
    const auto matches = [&](const TracedCall& c) {
        const bool moved = !c.result.empty() && c.result != "0" && c.result[0] != '-';
        return on_descriptor(c, fd) && offset_of(c) == offset && moved != empty;
    };
    const std::size_t from = at > spread ? at - spread : 0;
    for (std::size_t i = from; i <= at + spread && i < kept.size(); ++i)
        if (matches(kept[i]))
            return ::testing::AssertionSuccess();
    const TracedCall& c = kept[at];
    return ::testing::AssertionFailure()
           << call.at() << " is " << c.name << "(" << c.args.substr(0, 3) << "... offset '"
           << offset_of(c) << "') = " << c.result << ", not on descriptor " << fd << " at offset '"
           << offset << "'" << (empty ? " finding the end" : "")
           << (spread > 0 ? ", nor is a call next to it" : "");
}

// Checks that call `call` of `opens` opened what `opened` says (the path
// and the flags first named, as strace shows them).
::testing::AssertionResult opens_as(const std::vector<TracedCall>& opens, const Call& call,
                                    const std::string& opened)
{
    if (call.number() > opens.size())
        return ::testing::AssertionFailure()
               << call.at() << ": the run made " << opens.size() << " opens";
    const TracedCall& c = opens[call.number() - 1];
    if (c.args.find(opened) == std::string::npos)
        return ::testing::AssertionFailure()
               << call.at() << " is openat(" << c.args << "), not of " << opened;
    return ::testing::AssertionSuccess();
}

std::string offset_of_block(std::size_t block)
{
    return std::to_string((block - 1) * kBlockSize);
}

class FaultPoints : public NeedsStrace {};

TEST_F(FaultPoints, EachNamesTheCallThatCarriesItsBlock)
{
    struct Case {
        const char* name;
        std::size_t size;
        Path path;
        // The pass shared between threads takes a short block for IN's end
        // and reads no more; one stream (on one core) reads once more.
        bool read_past_known = true;
        // Large enough for two threads, which take blocks in turn: a read
        // may enter the kernel just before the one of the block before it
        // (each thread holds one block at most, so never further).
        bool threads() const { return size >= kLargeSize; }
    };
    const Case cases[] = {
        {"five blocks into a new OUT", kFiveBlocks, Path::new_out},
        {"five blocks in place", kFiveBlocks, Path::in_place},
        {"24 MiB into a new OUT", kLargeSize, Path::new_out},
        {"24 MiB in place", kLargeSize, Path::in_place},
        {"24 MiB and 1000 bytes in place", kLargeSize + 1000, Path::in_place, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        write_file(dir / "in", noise(c.size, 81));
        const std::string out = c.path == Path::in_place ? "in" : "out";
        const auto calls = probe(dir, {"in", out, kKey}, "openat,read,pread64,write,pwrite64");
        const auto in = opened(calls, "in");
        ASSERT_TRUE(in) << "the probe run failed";
        const auto written = find_call(calls, in->first + 1, [](const TracedCall& t) {
            return t.name == "pwrite64" || t.name == "write";
        });
        ASSERT_TRUE(written) << "the probe run wrote nothing";
        const std::string out_fd = calls[*written].args.substr(0, calls[*written].args.find(','));
        const auto reads = counted(calls, in->first, {"read", "pread64"});
        const auto preads = counted(calls, in->first, {"pread64"});
        const auto writes = counted(calls, in->first, {"write", "pwrite64"});
        const auto pwrites = counted(calls, in->first, {"pwrite64"});
        const auto opens = counted(calls, in->first - 1, {"openat"});

        const Pass pass(c.size, c.path);
        const std::size_t spread = c.threads() ? 1 : 0;
        EXPECT_TRUE(opens_as(opens, pass.open_of_in(), "\"in\", O_RDONLY"));
        EXPECT_TRUE(opens_as(opens, pass.open_of_out(), "\"" + out + "\", O_WRONLY"));
        if (c.path == Path::in_place) {
            EXPECT_TRUE(opens_as(opens, pass.open_again_in_place(), "\"in\", O_RDWR"));
        }
        EXPECT_TRUE(carries(reads, pass.first_read(), in->second, ""));
        for (std::size_t block = 1; block <= pass.blocks(); ++block) {
            SCOPED_TRACE("block " + std::to_string(block));
            const std::string at = offset_of_block(block);
            EXPECT_TRUE(carries(reads, pass.read_of(block), in->second, block == 1 ? "" : at, false,
                                block == 1 ? 0 : spread));
            if (block > 1 || c.path == Path::in_place) {
                EXPECT_TRUE(carries(preads, pass.pread_of(block), in->second, at, false, spread));
            }
            EXPECT_TRUE(carries(writes, pass.write_of(block), out_fd, at));
            EXPECT_TRUE(carries(pwrites, pass.pwrite_of(block), out_fd, at));
        }
        const std::string end = std::to_string(c.size);
        if (c.size % kBlockSize != 0) {
            EXPECT_TRUE(
                carries(reads, pass.read_ending_last_block(), in->second, end, true, spread));
        }
        if (c.read_past_known) {
            EXPECT_TRUE(carries(reads, pass.read_past_last_block(), in->second, end, true, spread));
        }
    }
}

}  // namespace
