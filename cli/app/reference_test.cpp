// The reference says what --help says: for a handful of commands, the usage
// line, description, subcommands and every option line of the program's own
// help text are found, with the same text, in the Markdown reference and in
// the manual pages made from the same tree.
#include "cli/app/reference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "cli/app/tree.h"
#include "cli/frame/version.h"
#include "tests/support/seams.h"

namespace keldra {
namespace {

using ::testing::HasSubstr;

// A final line break adds no empty last line, while empty lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b". Description comparisons depend on those inner empty lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// For a text of blanks alone find_first_not_of returns npos, which the minimum turns into the
// text's size; substr then gives an empty string instead of throwing.
std::string trimLeft(const std::string& s) { return s.substr(std::min(s.size(), s.find_first_not_of(' '))); }

// ---------------------------------------------------------------- the help text

// One line of a command or option list: what comes before the aligning gap
// and what comes after it.
struct Entry {
  std::string names;
  std::string text;
  // Lets whole lists of entries be compared with EXPECT_EQ, order included.
  bool operator==(const Entry&) const = default;
};

// Used by GoogleTest to print entries readably when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Entry& e) { return os << "{" << e.names << " | " << e.text << "}"; }

// A help text taken apart by section. The Markdown and manual page readers rebuild the same
// entries, so the tests can compare them directly.
struct Help {
  std::string usage;
  std::vector<std::string> description;
  std::vector<Entry> commands;
  std::vector<Entry> flags;
  // Stays empty when the root's help is parsed, because there the global options go into `flags`.
  std::vector<Entry> globalFlags;
};

// Cuts at the first run of two blanks: "--help, -h   show help" gives the names "--help, -h" and
// the text "show help".
Entry splitEntry(const std::string& body) {
  // Names never hold two blanks in a row; texts may ("file  has").
  size_t gap = body.find("  ");
  // A line without a gap is an entry that has names but no text.
  if (gap == std::string::npos) return {body, ""};
  return {body.substr(0, gap), trimLeft(body.substr(gap))};
}

// Walks the lines while remembering the current section heading. Lines before the first heading
// and bodies of headings not listed below are dropped.
Help parseHelp(const std::string& text, bool root) {
  Help h;
  std::string section;
  for (const std::string& line : splitLines(text)) {
    // A heading starts in the first column and ends with a colon. An indented description line
    // that ends with a colon therefore stays part of its section. The emptiness test comes first
    // because the other two read characters of the line.
    if (!line.empty() && line[0] != ' ' && line.back() == ':') {
      section = line;
      continue;
    }
    if (section.empty()) continue;
    // Bodies are indented three blanks; description lines keep their own indentation after that.
    std::string body = line.size() >= 3 ? line.substr(3) : "";
    if (section == "Usage:") {
      // If several usage lines were present, the last one that is not empty would be kept.
      if (!body.empty()) h.usage = body;
    } else if (section == "Description:") {
      // Empty lines are kept here, unlike in the other sections, since they separate paragraphs;
      // the ones at the end are removed after the loop.
      h.description.push_back(body);
    } else if (section == "Commands:" || section == "Available Commands:") {
      if (!body.empty()) h.commands.push_back(splitEntry(body));
    } else if (section == "Flags:" || (section == "Global Flags:" && root)) {
      // At the root, "Global Flags:" lists the root's own options.
      if (!body.empty()) h.flags.push_back(splitEntry(body));
    } else if (section == "Global Flags:") {
      if (!body.empty()) h.globalFlags.push_back(splitEntry(body));
    }
  }
  while (!h.description.empty() && h.description.back().empty()) h.description.pop_back();
  return h;
}

// Reduces a names column to its first name: the cut at the comma drops the short form, and the cut
// at the blank drops a value placeholder, so "--help, -h" gives "--help".
std::string firstName(const std::string& names) {
  std::string first = names.substr(0, names.find(','));
  return first.substr(0, first.find(' '));
}

// ---------------------------------------------------------------- Markdown

std::string unescapeMarkdown(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Skips a backslash that stands before punctuation and keeps the punctuation, so `\|` becomes
    // `|`, while a backslash before a letter stays. The cast is needed because ispunct is
    // undefined for negative char values.
    if (s[i] == '\\' && i + 1 < s.size() && std::ispunct(static_cast<unsigned char>(s[i + 1]))) ++i;
    out += s[i];
  }
  return out;
}

std::string stripCode(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '`'), s.end());
  return s;
}

// Splits a table row at its unescaped bars. The loop starts at 1 to pass the leading bar, and text
// after the last bar is dropped: "| a | b \| c |" gives "a" and "b \| c".
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size()) {
      // Copies the backslash and the next character together, so an escaped bar does not end the
      // cell; unescapeMarkdown resolves the pair later.
      cur += row.substr(i, 2);
      ++i;
    } else if (row[i] == '|') {
      // Removes the one blank of padding on either side. For a cell of a single blank the length
      // wraps to a huge value, which substr clamps, giving an empty string.
      out.push_back(cur.empty() ? cur : cur.substr(1, cur.size() - 2));
      cur.clear();
    } else {
      cur += row[i];
    }
  }
  return out;
}

// The lines of a command's section: from its heading to the next command's
// (lines inside fenced blocks are never headings).
std::vector<std::string> mdSection(const std::string& md, const std::string& full_name) {
  std::vector<std::string> out;
  bool in = false, fence = false;
  for (const std::string& line : splitLines(md)) {
    // Tracks whether the line lies in a fenced block, where a description line starting with "##"
    // must not be taken for a heading.
    if (line.starts_with("```")) fence = !fence;
    if (!fence && line.starts_with("##") && line.find("# keldra") != std::string::npos) {
      // The next command's heading ends the section, so the rest of the document need not be read.
      if (in) break;
      in = line.substr(line.find(' ') + 1) == full_name;
      continue;
    }
    if (in) out.push_back(line);
  }
  return out;
}

// Collects the contents of the fenced blocks without the fence lines. In a command's section the
// usage line comes first and the description, if there is one, second.
std::vector<std::vector<std::string>> fencedBlocks(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> out;
  std::string fence;
  for (const std::string& line : lines) {
    if (fence.empty() && line.starts_with("```")) {
      // Remembers just the run of backticks, without a language name after it. A block opened with
      // four backticks thus closes on exactly four, and a line of three inside it remains content.
      fence = line.substr(0, line.find_first_not_of('`'));
      out.emplace_back();
    } else if (!fence.empty() && line == fence) {
      fence.clear();
    } else if (!fence.empty()) {
      out.back().push_back(line);
    }
  }
  return out;
}

// Option lines as help shows them, rebuilt from a flag table.
std::vector<Entry> mdFlags(const std::vector<std::string>& section) {
  std::vector<Entry> out;
  std::vector<std::string> header;
  for (const std::string& line : section) {
    if (line.starts_with("| Flag |")) {
      // Columns are looked up by heading, so a table may leave out a column and a later table may
      // have others.
      header = cells(line);
      continue;
    }
    // Skips the separator row and whatever else is not a row whose first cell starts with a dash
    // in code style.
    if (header.empty() || !line.starts_with("| `-")) continue;
    std::vector<std::string> c = cells(line);
    std::map<std::string, std::string> col;
    // A column that the table lacks reads as an empty string below, since the map creates missing
    // entries on access.
    for (size_t i = 0; i < header.size() && i < c.size(); ++i) col[header[i]] = c[i];
    std::string meaning = col["Meaning"];
    // Must be read before the next line cuts the italic notes off the meaning.
    bool repeatable = meaning.find("*(repeatable") != std::string::npos;
    if (size_t note = meaning.find(" *("); note != std::string::npos) meaning.erase(note);
    std::string names = stripCode(col["Flag"]);
    // Help shows a repeatable option twice, the second time in brackets, so the names are doubled
    // to match.
    if (repeatable) names += " [ " + names + " ]";
    std::string text = unescapeMarkdown(meaning);
    // Default and variables have columns of their own in the table, whereas help puts them behind
    // the text, default first.
    if (!col["Default"].empty()) text += " (default: " + stripCode(col["Default"]) + ")";
    if (!col["Environment"].empty()) {
      std::string vars = stripCode(col["Environment"]);
      std::string withDollar;
      std::istringstream in(vars);
      // Puts a dollar sign before each variable: "A, B" becomes "$A, $B", which then goes in
      // brackets.
      for (std::string v; std::getline(in, v, ',');) {
        if (!withDollar.empty()) withDollar += ", ";
        withDollar += "$" + trimLeft(v);
      }
      text += " [" + withDollar + "]";
    }
    out.push_back({names, text});
  }
  return out;
}

std::vector<Entry> mdCommands(const std::vector<std::string>& section) {
  std::vector<Entry> out;
  bool table = false;
  for (const std::string& line : section) {
    if (line.starts_with("| Command |")) {
      table = true;
      continue;
    }
    if (!table || line.starts_with("|---")) continue;
    // The first line that is not a table row ends the table; later tables of the section are not
    // read.
    if (!line.starts_with("|")) break;
    std::vector<std::string> c = cells(line);
    std::string name = c[0];
    // Takes the label out of a linked name: "[`diff`](target)" gives "`diff`".
    if (name.starts_with("[")) name = name.substr(1, name.find(']') - 1);
    std::string names = stripCode(name);
    // Further names from the second column are joined with a comma, as help lists them.
    if (!c[1].empty()) names += ", " + stripCode(c[1]);
    out.push_back({names, unescapeMarkdown(c[2])});
  }
  return out;
}

// First names of the global flags a section says are not accepted.
std::set<std::string> mdRefused(const std::vector<std::string>& section) {
  std::set<std::string> out;
  for (const std::string& line : section) {
    if (!line.starts_with("The global flags ")) continue;
    // 17 is the length of "The global flags ", so this keeps the text between that phrase and "
    // are not accepted".
    std::string list = line.substr(17, line.find(" are not accepted") - 17);
    std::istringstream in(list);
    // Items are separated by semicolons because one item may hold a long and a short name with a
    // comma between them.
    for (std::string item; std::getline(in, item, ';');) out.insert(firstName(stripCode(trimLeft(item))));
  }
  return out;
}

// ---------------------------------------------------------------- roff

// What a reader sees of the escapes the pages use.
std::string unroff(std::string s) {
  // Font switches and the zero-width escapes vanish; the others become the character they print.
  const std::pair<std::string, std::string> subs[] = {
      {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""}, {"\\%", ""}, {"\\&", ""}, {"\\-", "-"}, {"\\(dq", "\""}, {"\\e", "\\"},
  };
  std::string out;
  // Works from left to right and moves past what it replaced, so a backslash produced from `\e` is
  // not taken as the start of another escape.
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    for (const auto& [from, to] : subs) {
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        done = true;
        break;
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

struct Roff {
  std::vector<std::string> lines;  // unescaped, requests kept
  std::vector<Entry> flags;        // .TP items: tag line, body line
};

// The lines of one subsection of a page, or with none named, the page
// without its subsections.
Roff roffPart(const std::string& page, const std::string& subsection) {
  Roff r;
  bool in = subsection.empty();
  for (const std::string& raw : splitLines(page)) {
    std::string line = unroff(raw);
    // Compared after unescaping, so hyphens in a command's name match. The heading line itself
    // becomes part of the result, as the flag is set before the line is stored.
    if (line.starts_with(".SS ")) in = !subsection.empty() && line == ".SS \"" + subsection + "\"";
    // A new main section ends a named subsection, and resumes the collection when none is named.
    if (line.starts_with(".SH ")) in = subsection.empty();
    if (in) r.lines.push_back(line);
  }
  // An item needs its tag and its body after the `.TP` line, hence the bound of two lines ahead.
  for (size_t i = 0; i + 2 < r.lines.size(); ++i) {
    // Just tags that start with a dash are options; other tagged items, such as environment
    // variables, are passed over.
    if (r.lines[i] != ".TP" || !r.lines[i + 1].starts_with("-")) continue;
    std::string names = r.lines[i + 1];
    std::string text = r.lines[i + 2];
    bool repeatable = text.find(" (repeatable") != std::string::npos;
    // Removes the notes the pages add to the help text, after the repeatable note has been
    // recorded.
    for (const char* note : {" (required)", " (repeatable; each value is also split at commas)"}) {
      if (size_t at = text.find(note); at != std::string::npos) text.erase(at, std::string(note).size());
    }
    if (repeatable) names += " [ " + names + " ]";
    r.flags.push_back({names, text});
  }
  return r;
}

// ---------------------------------------------------------------- the tests

struct Reference {
  // Declared before `root`, because members are initialised in order of declaration and the tree
  // is built from these seams.
  testing_support::TestSeams seams;
  std::shared_ptr<lib::cli::Command> root = buildApp(seams.seams);
  std::string md;
  std::map<std::string, std::string> pages;

  Reference() {
    // The tree has to be linked before the reference is made from it; referenceInfo expects a
    // linked root.
    root->linkTree();
    auto info = referenceInfo(*root, "2024-01-02");
    md = lib::cli::markdownReference(*root, info);
    for (auto& p : lib::cli::manPages(*root, info)) pages[p.file_name] = p.text;
  }

  // Follows the names down the tree; an empty path returns the root. An unknown name throws, which
  // GoogleTest reports as a failure of the test.
  lib::cli::Command& at(const std::vector<std::string>& path) {
    lib::cli::Command* c = root.get();
    for (const auto& name : path) {
      auto it = std::find_if(c->commands.begin(), c->commands.end(), [&](auto& s) { return s->name == name; });
      if (it == c->commands.end()) throw std::runtime_error("no command " + name);
      c = it->get();
    }
    return *c;
  }
};

// The empty path stands for the root, one name for a top-level command and two for a subcommand,
// so the different layouts of help and pages are exercised.
const std::vector<std::vector<std::string>> kCommands = {
    {},
    {"branch"},
    {"branch", "diff"},
    {"run"},
    {"commit"},
    {"table", "create-external"},
    {"table", "import"},
    {"query"},
    {"parameter", "set"},
    {"job", "ls"},
};

std::string caseName(const std::vector<std::string>& path) {
  std::string s = "keldra";
  for (const auto& p : path) s += " " + p;
  return s;
}

TEST(Reference, MarkdownSaysWhatHelpSays) {
  Reference ref;
  // Parsed once outside the loop; its flags are the full list of global options against which each
  // command's own list is checked.
  const Help root_help = parseHelp(ref.root->helpText(lib::cli::HelpLayout::Root), true);
  for (const auto& path : kCommands) {
    SCOPED_TRACE(caseName(path));
    lib::cli::Command& c = ref.at(path);
    const Help help = parseHelp(c.helpText(lib::cli::defaultHelpLayout(c)), path.empty());
    const std::vector<std::string> section = mdSection(ref.md, c.full_name());
    ASSERT_FALSE(section.empty());

    auto blocks = fencedBlocks(section);
    ASSERT_FALSE(blocks.empty());
    // Comparing with a list of one also requires that the usage block has exactly one line.
    EXPECT_EQ(blocks[0], std::vector<std::string>{help.usage});
    if (help.description.empty()) {
      EXPECT_EQ(blocks.size(), 1u);
    } else {
      ASSERT_EQ(blocks.size(), 2u);
      EXPECT_EQ(blocks[1], help.description);
    }

    EXPECT_EQ(mdCommands(section), help.commands);

    // Every option line but the help switch, which the reference states once.
    std::vector<Entry> want;
    for (const Entry& e : help.flags) {
      if (e.names == "--help, -h") {
        EXPECT_EQ(e.text, "show help");
        EXPECT_THAT(ref.md, HasSubstr("Every command also takes `--help`, `-h`: show help.\n"));
      } else {
        want.push_back(e);
      }
    }
    EXPECT_EQ(mdFlags(section), want);

    // The global options help lists are the root's, less those the section names as refused.
    if (!path.empty()) {
      std::set<std::string> accepted, expected;
      for (const Entry& e : help.globalFlags) accepted.insert(firstName(e.names));
      std::set<std::string> refused = mdRefused(section);
      for (const Entry& e : root_help.flags) {
        std::string name = firstName(e.names);
        // `--help` is left out because the refusal list and the global list do not deal with it;
        // it is covered by the check above.
        if (name != "--help" && !refused.contains(name)) expected.insert(name);
      }
      EXPECT_EQ(accepted, expected);
    }
  }
}

TEST(Reference, ManualPagesSayWhatHelpSays) {
  Reference ref;
  for (const auto& path : kCommands) {
    SCOPED_TRACE(caseName(path));
    lib::cli::Command& c = ref.at(path);
    const Help help = parseHelp(c.helpText(lib::cli::defaultHelpLayout(c)), path.empty());
    // The page is named after the top-level command, so `branch diff` is looked up in
    // "keldra-branch.1".
    const std::string page_name = path.empty() ? "keldra.1" : "keldra-" + path[0] + ".1";
    ASSERT_TRUE(ref.pages.contains(page_name));
    // A subcommand is a subsection of its group's page.
    const Roff r = roffPart(ref.pages[page_name], path.size() > 1 ? c.full_name() : "");
    ASSERT_FALSE(r.lines.empty());

    EXPECT_THAT(r.lines, ::testing::Contains(help.usage));
    if (!help.description.empty()) {
      // Laid out as written, in one of the part's no-fill blocks.
      std::vector<std::vector<std::string>> blocks;
      bool nofill = false;
      for (const std::string& line : r.lines) {
        if (line == ".nf" || line == ".fi") {
          // `.nf` starts a block laid out as written and `.fi` ends it; `.sp` inside one stands
          // for an empty line.
          nofill = line == ".nf";
          if (nofill) blocks.emplace_back();
        } else if (nofill) {
          blocks.back().push_back(line == ".sp" ? "" : line);
        }
      }
      EXPECT_THAT(blocks, ::testing::Contains(help.description));
    }

    std::vector<Entry> want;
    for (const Entry& e : help.flags) {
      // The help switch is expected among the options of the main page alone.
      if (e.names != "--help, -h" || path.empty()) want.push_back(e);
    }
    EXPECT_EQ(r.flags, want);

    // Groups list their subcommands with the usage texts help shows.
    for (const Entry& e : help.commands) {
      if (path.empty()) {
        EXPECT_THAT(r.lines, ::testing::Contains(::testing::StartsWith(e.text))) << e;
      } else if (firstName(e.names) != "help") {
        // Searched in the raw page rather than the unescaped lines, and with the closing quote and
        // line break, so a longer name with the same beginning does not match.
        EXPECT_THAT(ref.pages[page_name], HasSubstr(".SS \"" + c.full_name() + " " + firstName(e.names) + "\"\n")) << e;
      }
    }
  }
}

// Every visible command of the tree has its section and its page; nothing is
// documented that --help does not show.
TEST(Reference, EveryVisibleCommandIsDocumented) {
  Reference ref;
  std::vector<std::string> headings;
  for (const std::string& line : splitLines(ref.md)) {
    if (line.starts_with("## keldra") || line.starts_with("### keldra"))
      headings.push_back(line.substr(line.find(' ') + 1));
  }
  // Built in tree order, each top-level command followed by its visible subcommands, and compared
  // as a list: a section in the wrong place fails too.
  std::vector<std::string> want{"keldra"};
  std::set<std::string> pages{"keldra.1"};
  for (const auto& top : ref.root->commands) {
    // Skips the subcommands of a hidden command along with it.
    if (top->hidden) continue;
    want.push_back(top->full_name());
    // Subcommands get no page name here, since they are documented on their group's page.
    pages.insert("keldra-" + top->name + ".1");
    for (const auto& sub : top->commands) {
      if (!sub->hidden) want.push_back(sub->full_name());
    }
  }
  EXPECT_EQ(headings, want);
  std::set<std::string> have;
  for (const auto& [name, text] : ref.pages) have.insert(name);
  EXPECT_EQ(have, pages);
}

TEST(Reference, MainPageNamesTheEnvironmentOfEveryGlobalFlag) {
  Reference ref;
  const std::string& page = ref.pages["keldra.1"];
  for (const auto& f : ref.root->flags) {
    for (const auto& var : f.env_vars) {
      SCOPED_TRACE(var);
      // Matches the raw roff of a tagged item: the name in bold, with `\%` in front to prevent
      // hyphenation.
      EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\%" + var + "\\fR\n"));
      EXPECT_THAT(ref.md, HasSubstr("- `" + var + "`: "));
    }
  }
  for (const char* section : {".SH \"ENVIRONMENT\"", ".SH \"FILES\"", ".SH \"EXIT STATUS\"", ".SH \"SHELL COMPLETION\"",
                              ".SH \"SEE ALSO\""}) {
    EXPECT_THAT(page, HasSubstr(section));
  }
  EXPECT_THAT(page, HasSubstr("\"keldra " + std::string(kBuiltinVersion) + "\""));
}

}  // namespace
}  // namespace keldra
