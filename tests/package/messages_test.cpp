// The messages the tool prints stand in three places a reader looks: the
// README's table, the same table in docs/guarantees.md, and the man page's
// DIAGNOSTICS. Each must list exactly the messages the tool's source
// prints, and the two tables must say the same of each, so that none of
// them drifts when a message or a case changes.

#include "test_data.h"

#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using keyveil_test::read_file;

const std::string source_dir = KEYVEIL_SOURCE_DIR;

// Every `from` in `text` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string source_file(const std::string& relative)
{
    const auto text = read_file(source_dir + "/" + relative);
    if (!text)
        ADD_FAILURE() << "cannot read " << relative;
    return text.value_or("");
}

// A message with its argument written as %s and without its newline: the
// tool's format strings and the docs' spellings meet there.
std::string tool_form(std::string message)
{
    if (message.size() >= 2 && message.compare(message.size() - 2, 2, "\\n") == 0)
        message.resize(message.size() - 2);
    return message;
}

// Every format string handed to die() in the command line and the file
// pass, the two layers that speak to the user.
std::set<std::string> tool_messages()
{
    std::set<std::string> found;
    for (const char* dir : {"src/cli", "src/run"}) {
        for (const auto& entry : std::filesystem::directory_iterator(source_dir + "/" + dir)) {
            const std::string text =
                source_file(std::string(dir) + "/" + entry.path().filename().string());
            // die(, blanks, then a string literal up to its unescaped quote.
            for (auto at = text.find("die("); at != std::string::npos;
                 at = text.find("die(", at + 4)) {
                if (at > 0 &&
                    (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_'))
                    continue;
                auto open = text.find_first_not_of(" \t\n", at + 4);
                if (open == std::string::npos || text[open] != '"')
                    continue;
                std::string literal;
                for (auto i = open + 1; i < text.size() && text[i] != '"'; ++i) {
                    if (text[i] == '\\' && i + 1 < text.size())
                        literal += text[i++];
                    literal += text[i];
                }
                found.insert(tool_form(literal));
            }
        }
    }
    return found;
}

struct Row {
    std::string message;  // as the docs spell it: PROG, IN, OUT
    std::string line;     // the whole row, for comparing the tables
};

// The rows of the first table after `heading` whose first cell is a
// message in backquotes.
std::vector<Row> table_rows(const std::string& text, const std::string& heading)
{
    std::vector<Row> rows;
    const auto at = text.find(heading);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no heading '" << heading << "'";
        return rows;
    }
    std::istringstream lines(text.substr(at));
    std::string line;
    bool in_table = false;
    while (std::getline(lines, line)) {
        // | `MESSAGE` | ... |
        const auto close = line.find("` |", 3);
        if (line.rfind("| `", 0) == 0 && close != std::string::npos && line.back() == '|') {
            rows.push_back({line.substr(3, close - 3), line});
            in_table = true;
        } else if (in_table && line.rfind('|', 0) != 0) {
            break;
        }
    }
    return rows;
}

// PROG, IN and OUT stand where the tool prints its argument.
std::string from_docs(const std::string& message)
{
    return replaced(replaced(replaced(message, "PROG", "%s"), "'IN'", "'%s'"), "'OUT'", "'%s'");
}

std::set<std::string> messages_of(const std::vector<Row>& rows)
{
    std::set<std::string> set;
    for (const auto& r : rows)
        set.insert(from_docs(r.message));
    return set;
}

// The .It lines of the man page's DIAGNOSTICS, rendered as mandoc would:
// Sy only sets the font, Ar stands for the argument, Ns joins its
// neighbours, \& is nothing.
std::set<std::string> man_page_messages(const std::string& page)
{
    std::set<std::string> found;
    std::istringstream lines(page);
    std::string line;
    bool in_section = false;
    while (std::getline(lines, line)) {
        if (line.rfind(".Sh ", 0) == 0) {
            in_section = line == ".Sh DIAGNOSTICS";
            continue;
        }
        if (!in_section || line.rfind(".It ", 0) != 0)
            continue;
        std::istringstream words(line.substr(4));
        std::string word, text;
        bool join = true;
        while (words >> word) {
            if (word == "Sy")
                continue;
            if (word == "Ns") {
                join = true;
                continue;
            }
            if (word == "Ar") {
                words >> word;
                word = "%s";
            }
            word = replaced(word, "\\&", "");
            if (!join && !text.empty())
                text += ' ';
            text += word;
            join = false;
        }
        found.insert(text);
    }
    return found;
}

std::string listed(const std::set<std::string>& set)
{
    std::string out;
    for (const auto& s : set)
        out += "\n  " + s;
    return out;
}

TEST(Messages, TheToolPrintsTheUsageLineAndFiveFailures)
{
    // What the comparisons below stand on: the source scan finds them all.
    const std::set<std::string> expected = {
        "Usage: %s <in file> <out file> <key>",
        "Key must not be empty",
        "Failed to open file '%s'",
        "Out of memory",
        "Failed to read file '%s'",
        "Failed to write file '%s'",
    };
    EXPECT_EQ(tool_messages(), expected) << listed(tool_messages());
}

TEST(Messages, EveryPlaceThatListsThemListsExactlyThoseTheToolPrints)
{
    const auto tool = tool_messages();
    const auto readme = table_rows(source_file("README.md"), "## Messages and exit status");
    const auto guarantees = table_rows(source_file("docs/guarantees.md"), "| message | when |");
    struct Place {
        const char* name;
        std::set<std::string> messages;
    };
    const std::vector<Place> places = {
        {"README.md", messages_of(readme)},
        {"docs/guarantees.md", messages_of(guarantees)},
        {"man/keyveil.1 DIAGNOSTICS", man_page_messages(source_file("man/keyveil.1"))},
    };
    for (const auto& p : places)
        EXPECT_EQ(p.messages, tool)
            << p.name << " lists:" << listed(p.messages) << "\nthe tool prints:" << listed(tool);
}

TEST(Messages, TheReadmeAndTheGuaranteesGiveTheSameCases)
{
    const auto readme = table_rows(source_file("README.md"), "## Messages and exit status");
    const auto guarantees = table_rows(source_file("docs/guarantees.md"), "| message | when |");
    ASSERT_FALSE(readme.empty());
    ASSERT_EQ(readme.size(), guarantees.size());
    for (std::size_t i = 0; i < readme.size(); ++i)
        EXPECT_EQ(readme[i].line, guarantees[i].line) << "row " << i + 1;
}

}  // namespace
