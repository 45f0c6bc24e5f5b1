// Permissions, as a user whom file modes bind.

#include "fault_support.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace keyveil_test;

using keyveil::kBlockSize;
const std::string kKey = "fault key";

TEST(Permissions, RefusedFilesAreReportedAndLeftAlone)
{
    // Root passes the mode checks these cases rely on, so the tool has to run as another user, yet
    // only root can have setpriv switch to one.
    if (::geteuid() != 0 || !have_program("setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run the tool as an unprivileged user";
    struct Case {
        const char* name;
        // Runs once IN is written and before OUT is first read, so it can change IN's mode or put
        // an OUT in place.
        std::function<void(const Scratch&)> setup;
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unreadable IN",
         [](const Scratch& d) { ::chmod((d / "in").c_str(), 0); },
         {"in", "out", kKey},
         "Failed to open file 'in'\n"},
        {"OUT in a folder it cannot write",
         [](const Scratch& d) { ::mkdir((d / "ro").c_str(), 0555); },
         {"in", "ro/out", kKey},
         "Failed to open file 'ro/out'\n"},
        {"read-only OUT",
         [](const Scratch& d) {
             // Content that a truncation or a rewrite would change, written before the mode is
             // set.
             write_file(d / "out", "kept");
             ::chmod((d / "out").c_str(), 0444);
         },
         {"in", "out", kKey},
         "Failed to open file 'out'\n"},
        {"read-only file in place",
         [](const Scratch& d) { ::chmod((d / "in").c_str(), 0444); },
         {"in", "in", kKey},
         "Failed to open file 'in'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        ::chmod(dir.path().c_str(), 0777);
        const std::string data = noise(kBlockSize + 3, 28);
        write_file(dir / "in", data);
        c.setup(dir);
        // Read after the setup: "kept" for the read-only OUT, no value in the other cases, where a
        // refused run must not create OUT either.
        const auto out_before = read_file(dir / "out");
        // A copy of the tool in the scratch folder: the build folder may lie
        // where the unprivileged user cannot reach it.
        const std::string tool = dir / "keyveil";
        std::filesystem::copy_file(tool_path(), tool);
        ::chmod(tool.c_str(), 0755);
        RunOptions options;
        options.cwd = dir.path();
        // The files belong to root, so with the user, group and extra groups all changed, the mode
        // bits for others decide.
        options.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        options.argv0 = tool;
        expect_failure(run_tool(c.args, options), c.message);
        // The test itself still runs as root, so it can read IN back even with mode 0.
        EXPECT_TRUE(same_bytes(read_file(dir / "in"), data));
        EXPECT_TRUE(same_bytes(read_file(dir / "out"), out_before));
        EXPECT_FALSE(read_file(dir / "ro/out"));
    }
}

}  // namespace
