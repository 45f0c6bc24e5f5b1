// The shell recipes the README gives, run under bash as a user types them:
// keys taken whole from a file or from printf, the redirection that empties
// a file before the tool starts, and decoding appended pieces and the
// middle of a file (those two taken from the README itself, word for word).

#include "tool_runner.h"

#include <gtest/gtest.h>

#include <string>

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
        {"every byte of a key file",
         "key=$(cat keyfile; printf .); key=${key%.}; \"$0\" in out \"$key\"", key_file, key_file},
        {"a binary key from printf",
         "key=$(printf '\\001\\376\\200\\n.'); key=${key%.}; \"$0\" in out \"$key\"", "",
         "\x01\xfe\x80\n"},
        // What the README warns of: read drops the blanks and stops at the
        // first newline.
        {"read -r is not exact", "read -r key < keyfile; \"$0\" in out \"$key\"", key_file,
         "two words"},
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

// The first ```sh block after `marker` in the README, with `keyveil`
// standing for the tool under test.
std::string readme_recipe(const std::string& marker)
{
    const auto readme = read_file(std::string(KEYVEIL_SOURCE_DIR) + "/README.md");
    if (!readme)
        return "echo no README >&2; exit 1";
    const auto at = readme->find(marker);
    const auto open = readme->find("```sh\n", at == std::string::npos ? readme->size() : at);
    const auto close = readme->find("```", open == std::string::npos ? readme->size() : open + 6);
    if (at == std::string::npos || open == std::string::npos || close == std::string::npos)
        return "echo no recipe after '" + marker + "' >&2; exit 1";
    return "keyveil() { \"$0\" \"$@\"; }\n" + readme->substr(open + 6, close - open - 6);
}

TEST(Recipes, AppendedPiecesDecodePieceByPieceNotInOneRun)
{
    // Piece lengths that are not multiples of the 6-byte key: one run over
    // the whole goes wrong from the second piece on.
    const std::string key = "my key";
    const std::vector<std::string> pieces = {noise(1001, 73), noise(777, 74), noise(5, 75)};
    const std::string all = pieces[0] + pieces[1] + pieces[2];
    Scratch dir;
    const char* names[] = {"a.log", "b.log", "c.log"};
    for (std::size_t i = 0; i < pieces.size(); ++i)
        write_file(dir / names[i], pieces[i]);

    expect_success(run_script(dir, readme_recipe("**Appended pieces start the key anew.**")));
    EXPECT_TRUE(same_bytes(read_file(dir / "all.log"), all));
    EXPECT_TRUE(same_bytes(read_file(dir / "all.lengths"), std::string("1001\n777\n5\n")));

    // What the recipe is for: decoding the whole in one run is right up to
    // the end of the first piece only.
    expect_success(run_script(dir, "\"$0\" all.veiled whole 'my key'"));
    const auto whole = read_file(dir / "whole");
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->substr(0, 1001), pieces[0]);
    EXPECT_NE(whole->substr(1001), all.substr(1001));
}

TEST(Recipes, TheMiddleOfAFileDecodesWithTheKeyRotatedByItsOffset)
{
    const std::string recipe = readme_recipe("**Decoding from the middle restarts the key too.**");
    const std::size_t n = 1000000;  // the recipe's offset
    const std::string data = noise(n + 4099, 76);
    struct Case {
        const char* name;
        std::string key;  // replaces the recipe's
        std::vector<std::string> env;
    };
    const std::vector<Case> cases = {
        {"the recipe's key (1000000 mod 6 = 4)", "my key", {}},
        {"a key that is not ASCII, its length counted in bytes under LC_ALL=C",
         "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
         {"LC_ALL=C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        write_file(dir / "big.veiled", xor_reference(data, c.key));
        std::string script = recipe;
        const auto at = script.find("k='my key'");
        ASSERT_NE(at, std::string::npos);
        script.replace(at, 10, "k=$KEY");
        RunOptions options;
        options.cwd = dir.path();
        options.prefix = {"bash", "-c", script};
        options.env = c.env;
        options.env.push_back("KEY=" + c.key);
        expect_success(run_tool({}, options));
        EXPECT_TRUE(same_bytes(read_file(dir / "rest"), data.substr(n)));
    }
    // Without the rotation the key starts anew at the offset: wrong bytes.
    Scratch dir;
    write_file(dir / "big.veiled", xor_reference(data, "my key"));
    expect_success(
        run_script(dir, "tail -c +1000001 big.veiled | \"$0\" /dev/stdin rest 'my key'"));
    const auto rest = read_file(dir / "rest");
    ASSERT_TRUE(rest.has_value());
    EXPECT_NE(*rest, data.substr(n));
}

}  // namespace
