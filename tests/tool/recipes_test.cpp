// The shell recipes the README gives, run under bash as a user types them:
// keys taken whole from a file or from printf, and the redirection that
// empties a file before the tool starts.

#include "tool_runner.h"

#include <gtest/gtest.h>

namespace {

using namespace keyveil_test;

struct Recipe {
    const char* name;
    std::string script;    // bash; the tool is "$0"
    std::string key_file;  // written to ./keyfile
    std::string key;       // the bytes the tool must have been given
};

// Runs `script` under bash in `dir`, the tool as "$0".
RunResult run_script(const Scratch& dir, const std::string& script)
{
    RunOptions options;
    options.cwd = dir.path();
    options.prefix = {"bash", "-c", script};
    return run_tool({}, options);
}

TEST(Recipes, KeysReachTheToolByteForByte)
{
    const std::string data = noise(5000, 71);
    // Blanks at both ends, a newline inside and two at the end: all of it
    // is the key.
    const std::string key_file = "  two words\nsecond line \n\n";
    const std::vector<Recipe> cases = {
        {"every byte of a key file", "key=$(cat keyfile; printf .); key=${key%.}; \"$0\" in out \"$key\"",
         key_file, key_file},
        {"a binary key from printf", "key=$(printf '\\001\\376\\200\\n.'); key=${key%.}; \"$0\" in out \"$key\"",
         "", "\x01\xfe\x80\n"},
        // What the README warns of: read drops the blanks and stops at the
        // first newline.
        {"read -r is not exact", "read -r key < keyfile; \"$0\" in out \"$key\"", key_file, "two words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        write_file(dir / "in", data);
        write_file(dir / "keyfile", c.key_file);
        expect_success(run_script(dir, c.script));
        EXPECT_TRUE(same_bytes(read_file(dir / "out"), xor_reference(data, c.key)));
    }
}

TEST(Recipes, RedirectingOutOntoInEmptiesItWhereNamingItTwiceRewritesIt)
{
    const std::string data = noise(5000, 72);
    struct Case {
        const char* name;
        std::string script;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"> f: the shell empties f first, and the run succeeds on nothing",
         "\"$0\" f /dev/stdout K > f", ""},
        {"f named twice: rewritten in place", "\"$0\" f f K", xor_reference(data, "K")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        write_file(dir / "f", data);
        expect_success(run_script(dir, c.script));
        EXPECT_TRUE(same_bytes(read_file(dir / "f"), c.expected));
    }
}

}  // namespace
