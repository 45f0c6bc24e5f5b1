// The standard descriptors named as files, under real shell redirections:
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N are
// the descriptors the shell set up, used where they stand.

#include "block.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

using namespace keyveil_test;

// The scripts spell this key out as the word shell, while the expected bytes are computed from
// this constant, so the two have to change together.
const std::string kKey = "shell";

// One bash run and what it must leave behind. The tables fill it by position, so the order of the
// fields is the order of the values in them.
struct ShellCase {
    std::string name;
    // With bash -c the first word after the script becomes $0, and run_tool puts the tool there,
    // behind the prefix.
    std::string script;                        // bash; the tool is "$0"
    // Names are relative to the scratch folder, which is also the script's working directory, so
    // scripts can use them bare.
    std::map<std::string, std::string> files;  // made before the run
    std::string check;                         // the file to read afterwards
    // Gets the contents the files had before the run, not what is on the disk afterwards, so a
    // case that rewrites its input can still compute from the original bytes.
    std::function<std::string(const std::map<std::string, std::string>&)> expected;
    // This is bash's status, which is that of the last command in the script. In a group ending in
    // echo, or a pipe ending in cat, a failure of the tool shows in the message and the bytes
    // instead.
    int status;
    // All of standard error, compared whole, so a complaint from bash or a helper command fails
    // the case too.
    std::string err;
};

// Starts the key at position 0 on the first byte of data. That is why the cases cut first and
// transform afterwards: in x(s.substr(7)) byte 7 of s meets 's', while x(s).substr(7) would have
// it meet key byte 7 % 5 = 2, 'e'.
std::string x(const std::string& data)
{
    return xor_reference(data, kKey);
}

// Runs each case's script in a fresh folder holding its files, and checks
// status, message and the file named.
void expect_cases(const std::vector<ShellCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made inside the loop, so its destructor removes the folder after each case and no log or
        // output file carries over to the next one.
        Scratch dir;
        for (const auto& [name, bytes] : c.files)
            write_file(dir / name, bytes);
        // No stdin_data is set, so standard input is /dev/null unless the script redirects it.
        RunOptions options;
        options.cwd = dir.path();
        // The tool's own arguments stand inside the script, which is why run_tool gets an empty
        // list below.
        options.prefix = {"bash", "-c", c.script};
        const RunResult r = run_tool({}, options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // The scripts send their output to files, so anything here went to a descriptor the script
        // did not choose.
        EXPECT_EQ(r.out, "");
        // Checking "small" without making any files marks the case where the tool must fail before
        // it creates its output. There is no file to compare then, so the case's expected function
        // is not called and the absence of out is tested instead.
        if (c.check == "small" && c.files.empty())
            EXPECT_FALSE(read_file(dir / "out")) << "OUT must not be created";
        else
            EXPECT_TRUE(same_bytes(read_file(dir / c.check), c.expected(c.files)));
    }
}

TEST(ShellRedirections, StandardDescriptorsAreUsedAsTheShellSetThemUp)
{
    // The length is used again as a plain number in the read-write case below, which counts the
    // bytes left over after it.
    const std::string small = noise(3000, 41);
    // Three full blocks and a short one of 17 bytes, so a pass has to cross block bounds and
    // finish on a partial block.
    const std::string big = noise(3 * keyveil::kBlockSize + 17, 42);
    const std::string large = noise(24u << 20, 43);  // the parallel pass
    using Files = std::map<std::string, std::string>;
    // The kind of redirection decides what is tested. Opening f twice, as in < f 3<> f, gives two
    // descriptors with offsets of their own, so each needs its own head to move it; >&0 duplicates
    // one, and both then share a single offset. With > the shell empties the file before the tool
    // starts, with <> it keeps the bytes, and with >> each write goes to the end wherever the
    // offset stands.
    const std::vector<ShellCase> cases = {
        {"append through /dev/stdout",
         "\"$0\" small /dev/stdout shell >> log",
         {{"small", small}, {"log", "previous\n"}},
         "log",
         [](const Files& f) { return "previous\n" + x(f.at("small")); },
         0,
         ""},
        {"append through /dev/fd/1",
         "\"$0\" small /dev/fd/1 shell >> log",
         {{"small", small}, {"log", "previous\n"}},
         "log",
         [](const Files& f) { return "previous\n" + x(f.at("small")); },
         0,
         ""},
        {"append through /proc/self/fd/1",
         "\"$0\" small /proc/self/fd/1 shell >> log",
         {{"small", small}, {"log", "previous\n"}},
         "log",
         [](const Files& f) { return "previous\n" + x(f.at("small")); },
         0,
         ""},
        {"append through /dev/stderr",
         "\"$0\" small /dev/stderr shell 2>> log",
         {{"small", small}, {"log", "previous\n"}},
         "log",
         [](const Files& f) { return "previous\n" + x(f.at("small")); },
         0,
         ""},
        {"a group with neighbours",
         "{ echo HEADER; \"$0\" big /dev/stdout shell; echo TRAILER; } > f",
         {{"big", big}},
         "f",
         [](const Files& f) { return "HEADER\n" + x(f.at("big")) + "TRAILER\n"; },
         0,
         ""},
        {"a loop into one redirection",
         "for f in a b c; do \"$0\" \"$f\" /dev/stdout shell; done > all",
         {{"a", "first"}, {"b", big}, {"c", "third"}},
         "all",
         [](const Files& f) { return x(f.at("a")) + x(f.at("b")) + x(f.at("c")); },
         0,
         ""},
        {"/dev/stdin after a partial read",
         "{ head -c 7 > /dev/null; \"$0\" /dev/stdin out shell; } < small",
         {{"small", small}},
         "out",
         [](const Files& f) { return x(f.at("small").substr(7)); },
         0,
         ""},
        {"/dev/stdout after a neighbour's write, into a file opened for reading and writing",
         "{ echo HEAD; \"$0\" small /dev/stdout shell; } 1<> f",
         {{"small", small}, {"f", std::string(5000, '-')}},
         "f",
         [](const Files& f) {
             // Opening with <> does not truncate, so the tail must survive: HEAD and its newline
             // take 5 bytes, the output 3000, and 1995 of the 5000 dashes remain.
             return "HEAD\n" + x(f.at("small")) + std::string(5000 - 5 - 3000, '-');
         },
         0,
         ""},
        {"a plain >",
         "\"$0\" big /dev/stdout shell > f",
         {{"big", big}, {"f", "old"}},
         "f",
         [](const Files& f) { return x(f.at("big")); },
         0,
         ""},
        {"a pipe to a pipe",
         "cat big | \"$0\" /dev/stdin /dev/stdout shell | cat > f",
         {{"big", big}},
         "f",
         [](const Files& f) { return x(f.at("big")); },
         0,
         ""},
        // A standard descriptor that is not open, or not open for that use,
        // fails as the open of that path would.
        {"closed standard input",
         "\"$0\" /dev/stdin out shell <&-",
         {},
         "small",
         [](const Files&) { return std::string("kept"); },
         1,
         "Failed to open file '/dev/stdin'\n"},
        {"a descriptor never opened",
         "\"$0\" small /dev/fd/7 shell",
         {{"small", "kept"}},
         "small",
         [](const Files&) { return std::string("kept"); },
         1,
         "Failed to open file '/dev/fd/7'\n"},
        {"write-only descriptor as IN",
         "\"$0\" /dev/stdout out shell > f",
         {{"f", "kept"}},
         "f",
         [](const Files&) { return std::string(""); },
         1,
         "Failed to open file '/dev/stdout'\n"},
        // IN and OUT the same file through these names.
        {"same file: rewritten where OUT stands at IN's start",
         "\"$0\" f /dev/stdout shell 1<> f",
         {{"f", big}},
         "f",
         [](const Files& f) { return x(f.at("f")); },
         0,
         ""},
        {"same file: stdin and a path, both at the start",
         "\"$0\" /dev/stdin f shell < f",
         {{"f", big}},
         "f",
         [](const Files& f) { return x(f.at("f")); },
         0,
         ""},
        {"same file, large: IN and OUT both past the start, at the same place",
         "{ head -c 7 >/dev/null; head -c 7 <&3 >/dev/null; \"$0\" /dev/stdin /dev/fd/3 shell; } < "
         "f 3<> f",
         {{"f", large}},
         "f",
         [](const Files& f) { return f.at("f").substr(0, 7) + x(f.at("f").substr(7)); },
         0,
         ""},
        {"same file, large: OUT left at the end for the next command",
         "{ \"$0\" t /dev/stdout shell; echo TRAILER; } 1<> t",
         {{"t", large}},
         "t",
         [](const Files& f) { return x(f.at("t")) + "TRAILER\n"; },
         0,
         ""},
        {"same file: appending is refused",
         "\"$0\" f /dev/stdout shell >> f",
         {{"f", small}},
         "f",
         [](const Files& f) { return f.at("f"); },
         1,
         "Failed to write file '/dev/stdout'\n"},
        {"same file: IN read on past where OUT stands is refused",
         "{ head -c 7 > /dev/null; \"$0\" /dev/stdin f shell; } < f",
         {{"f", small}},
         "f",
         [](const Files& f) { return f.at("f"); },
         1,
         "Failed to write file 'f'\n"},
        {"same file: one descriptor for both is refused",
         "\"$0\" /dev/stdin /dev/stdout shell <> f >&0",
         {{"f", big}},
         "f",
         [](const Files& f) { return f.at("f"); },
         1,
         "Failed to write file '/dev/stdout'\n"},
    };
    expect_cases(cases);
}

// ---- Where a shell's descriptors are left, and what they name -----------

// A group's next command goes on where the tool left the shell's
// descriptors: IN where it stopped reading, OUT where it stopped writing,
// both from where they stood (byte 7 here), with the key from position 0
// at IN's first byte, in one stream (a small file) and in the parallel pass
// (24 MiB).
TEST(ShellRedirections, NextCommandGoesOnWhereTheToolStopped)
{
    const std::string small = noise(3 * keyveil::kBlockSize + 17, 44);
    const std::string large = noise(24u << 20, 45);
    using Files = std::map<std::string, std::string>;
    // Leaves the group open: each case adds the command that follows the tool, the closing brace
    // and the redirections. The two heads are both needed, because descriptors 0 and 3 come from
    // separate opens of f and moving one does not move the other.
    const std::string from_7 =
        "{ head -c 7 >/dev/null; head -c 7 <&3 >/dev/null; \"$0\" /dev/stdin /dev/fd/3 shell; ";
    // The 7 bytes the heads consumed stay as they were, and the key starts afresh on the byte
    // after them.
    const auto kept_then_rewritten = [](const Files& f) {
        return f.at("f").substr(0, 7) + x(f.at("f").substr(7));
    };
    std::vector<ShellCase> cases;
    for (const auto& [size, data] : {std::pair{"small", small}, std::pair{"large", large}}) {
        // The size is a character pointer here, and two of those cannot be joined with +, so the
        // case names are built from a string.
        const std::string s = size;
        // TRAILER goes through descriptor 3 and so shows where the tool left it. Had it stayed at
        // byte 7, the word would overwrite the first transformed bytes instead of following the
        // last.
        cases.push_back({s + ", in place from byte 7: OUT left at the end",
                         from_7 + "echo TRAILER >&3; } <f 3<>f",
                         {{"f", data}},
                         "f",
                         [=](const Files& f) { return kept_then_rewritten(f) + "TRAILER\n"; },
                         0,
                         ""});
        // The cat inside the group copies whatever descriptor 0 still has to give. Joined behind
        // f, it must add nothing; had the tool left the offset short of the end, leftover bytes
        // would make both too long.
        cases.push_back({s + ", in place from byte 7: IN left at the end",
                         from_7 + "cat > rest; } <f 3<>f; cat f rest > both",
                         {{"f", data}},
                         "both",
                         kept_then_rewritten,
                         0,
                         ""});
        // Input the tool had not consumed would turn up in rest and so behind out in both, which
        // must hold the transformed bytes alone.
        cases.push_back({s + ", distinct OUT from byte 7: IN left at the end",
                         "{ head -c 7 >/dev/null; \"$0\" /dev/stdin out shell; cat > rest; } <f; "
                         "cat out rest > both",
                         {{"f", data}},
                         "both",
                         [](const Files& f) { return x(f.at("f").substr(7)); },
                         0,
                         ""});
    }
    expect_cases(cases);
}

// Both names are looked up before the tool opens a descriptor of its own,
// which could take a number the shell left free; and with both
// descriptors at or past the end there is nothing to rewrite.
TEST(ShellRedirections, NamesMeanTheShellsDescriptorsOnly)
{
    const std::string big = noise(3 * keyveil::kBlockSize + 17, 46);
    using Files = std::map<std::string, std::string>;
    // Serves the refused cases and the successful one at the end alike: in both, f keeps its
    // bytes.
    const auto unchanged = [](const Files& f) { return f.at("f"); };
    // 3<&- makes sure that 3 is closed even if bash inherited it. As 0, 1 and 2 are open, 3 is
    // then the lowest free number, the one the next open in the tool would get. In the last case
    // truncate runs after both cats, so the offsets stay at the old end of a file now 1000 bytes
    // long, and a write there would make it grow again.
    const std::vector<ShellCase> cases = {
        {"/dev/fd/3 not open, IN a read-write standard input",
         "\"$0\" /dev/stdin /dev/fd/3 shell <> f 3<&-",
         {{"f", big}},
         "f",
         unchanged,
         1,
         "Failed to open file '/dev/fd/3'\n"},
        {"/proc/self/fd/3 not open, IN a read-write standard input",
         "\"$0\" /dev/stdin /proc/self/fd/3 shell <> f 3<&-",
         {{"f", big}},
         "f",
         unchanged,
         1,
         "Failed to open file '/proc/self/fd/3'\n"},
        {"/dev/fd/3 not open, IN by its path",
         "\"$0\" f /dev/fd/3 shell 3<&-",
         {{"f", big}},
         "f",
         unchanged,
         1,
         "Failed to open file '/dev/fd/3'\n"},
        {"both descriptors at the end",
         "{ cat >/dev/null; cat <&3 >/dev/null; \"$0\" /dev/stdin /dev/fd/3 shell; } <f 3<>f",
         {{"f", big}},
         "f",
         unchanged,
         0,
         ""},
        {"both descriptors past the end",
         "{ cat >/dev/null; cat <&3 >/dev/null; truncate -s 1000 f; \"$0\" /dev/stdin /dev/fd/3 "
         "shell; } <f 3<>f",
         {{"f", big}},
         "f",
         [](const Files& f) { return f.at("f").substr(0, 1000); },
         0,
         ""},
    };
    expect_cases(cases);
}

}  // namespace
