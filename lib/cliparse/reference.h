// Manual pages and a Markdown reference drawn from a command tree: usage
// lines, options with their defaults and environment variables, and
// subcommands in the very texts help shows, so a printed reference cannot
// drift from the program. It renders text only; writing files is the caller's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/cliparse/cliparse.h"

namespace lib::cli {

// Prose the tree does not hold. In `text` fields, `backticks` mark literal
// names (bold in a page, code in Markdown) and a blank line starts a new
// paragraph; texts taken from the tree are always shown as they are.
struct ReferenceItem {
  std::string term;  // shown as a literal name ("KLDR_VERSION", "~/.keldra/config.yml")
  std::string text;
};

struct ReferenceSection {
  std::string title;  // "Environment"; a page shows it in capitals
  std::string text;
  std::vector<ReferenceItem> items;
};

struct ReferenceInfo {
  std::string summary;                     // what the program is, for the main page's NAME line
  std::string description;                 // the main page's DESCRIPTION
  std::string version;                     // page footer and Markdown heading ("keldra 0.0.3a503")
  std::string date;                        // page footer ("2026-12-16")
  std::string manual;                      // page header ("Keldra Manual")
  std::vector<ReferenceSection> sections;  // on the main page, after the options
};

struct ManPage {
  std::string file_name;  // "keldra-branch.1"
  std::string text;       // roff for the man macros
};

// A page for the root and one for each visible command below it, a group's
// page covering its whole subtree. The built-in help command gets none. The
// root's tree must be linked (Command::linkTree()).
std::vector<ManPage> manPages(const Command& root, const ReferenceInfo& info);

// Every visible command of a linked tree in one Markdown document.
std::string markdownReference(const Command& root, const ReferenceInfo& info);

// `text` as roff text lines: backslashes, dashes, a leading control character
// and characters outside printable ASCII escaped, so any text prints as written.
std::string roffEscape(std::string_view text);

// `text` for a Markdown paragraph or table cell: characters that would start
// emphasis, code, links, HTML or a cell boundary are escaped.
std::string markdownEscape(std::string_view text);

}  // namespace lib::cli
