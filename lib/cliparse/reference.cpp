/*
 * Renders a command tree as reference documentation: man pages in roff, one for the root and one
 * for each visible top-level command, and a single Markdown document. Facts about options and
 * usage come from helpModel, the rest from the Command nodes and the caller's ReferenceInfo.
 * Queries on the tree and prose splitting serve both formats; each format then has its own
 * escaping, its own writers for small pieces and its own page or section builders, which manPages
 * and markdownReference drive. The root's help model is handed down so that a command's help
 * switch is shown only where it differs from the root's. Results are returned as strings and the
 * tree is not changed.
 */
#include "lib/cliparse/reference.h"

#include <algorithm>
#include <cstdio>

#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace lib::cli {
namespace {

// ---------------------------------------------------------------- tree

bool isBuiltin(const Command& c) { return c.builtin_ != Command::Builtin::None; }

// Visible subcommands that get a section of their own (not the built-in help).
std::vector<const Command*> documented(const Command& c) {
  // The pointers are borrowed from the tree, in the order of c.commands, and hold only while the
  // tree stays as it is.
  std::vector<const Command*> out;
  for (const auto& sub : c.commands) {
    if (!sub->hidden && !isBuiltin(*sub)) out.push_back(sub.get());
  }
  return out;
}

// A command whose subcommands are all hidden or built-in counts as a leaf here and gets no command
// table.
bool isGroup(const Command& c) { return !documented(c).empty(); }

// Visible options of the command's ancestors that it does not accept after
// its name, because its own options took one of their names.
std::vector<HelpFlag> refusedGlobalFlags(const Command& c, const HelpModel& model) {
  // The model must be that of the command itself: an ancestor's option counts as accepted when the
  // same Flag object, compared by address, is among the model's globalFlags. In the demo tree
  // "run" has its own -p and -d, so --profile and --debug end up in this list.
  std::vector<HelpFlag> out;
  if (!c.parent()) return out;
  for (const Command* p = c.parent(); p; p = p->parent()) {
    // The Root layout is used for each ancestor, whatever its depth, to read that ancestor's
    // options from the flags list.
    HelpModel pm = helpModel(*p, HelpLayout::Root);
    for (const HelpFlag& f : pm.flags) {
      // A null flag marks the built-in help switch, which has no Flag object to compare and is
      // dealt with by unusualHelpSwitch.
      if (!f.flag) continue;
      bool accepted = std::any_of(model.globalFlags.begin(), model.globalFlags.end(),
                                  [&](const HelpFlag& g) { return g.flag == f.flag; });
      if (!accepted) out.push_back(f);
    }
  }
  return out;
}

// True when a command's help switch has other names than the root's (an own
// option took "-h" or "--help"); otherwise it is the one every command has,
// stated once.
bool unusualHelpSwitch(const HelpFlag& f, const HelpModel& root_model) {
  // The root's help switch is the entry with a null flag. Name lists are compared whole, so losing
  // just "-h" already makes a difference. If the root lists no such switch there is nothing to
  // refer back to, and the command's own is shown.
  for (const HelpFlag& r : root_model.flags) {
    if (!r.flag) return r.names != f.names;
  }
  return true;
}

// Paragraphs of prose: blank lines separate them; lines within one are joined.
std::vector<std::string> paragraphs(std::string_view text) {
  // "a\n b\n\nc" gives "a b" and "c": lines are trimmed and joined with one space, and the blank
  // line closes the first paragraph. Several blank lines in a row add no empty paragraphs.
  std::vector<std::string> out;
  std::string cur;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view trimmed = lib::trimSpace(line);
    if (trimmed.empty()) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is cleared before the next paragraph
      // is gathered.
      cur.clear();
    } else {
      if (!cur.empty()) cur += ' ';
      cur += trimmed;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // The last paragraph has no blank line after it to close it.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Splits prose at `backtick` spans: even indexes are plain text, odd ones literal.
std::vector<std::string> backtickSpans(std::string_view text) {
  // Starting with one empty part keeps the parity right even when the text begins with a backtick:
  // "`x` now" gives "", "x" and " now", with the literal still at index 1.
  std::vector<std::string> parts{""};
  for (char ch : text) {
    if (ch == '`') {
      parts.emplace_back();
    } else {
      parts.back() += ch;
    }
  }
  // An unclosed span is plain text.
  if (parts.size() % 2 == 0) {
    // An even number of parts means the last backtick was never closed. "a `b" was split into "a "
    // and "b" and becomes "a `b" again, so index parity holds for the callers.
    std::string last = std::move(parts.back());
    parts.pop_back();
    parts.back() += "`" + last;
  }
  return parts;
}

// Blank lines at the end are dropped, while those at the start or in the middle are part of the
// layout and stay.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out = lib::split(text, "\n");
  while (!out.empty() && lib::trimSpace(out.back()).empty()) out.pop_back();
  return out;
}

// An item's term may name several things at once: "HTTP_PROXY, NO_PROXY".
std::vector<std::string> itemTerms(const ReferenceItem& item) {
  // Only a comma followed by a space separates terms; "a,b" stays one term. An empty term yields
  // one empty string, so the result is never empty.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = item.term.find(", ", start);
    out.push_back(item.term.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  return out;
}

// ---------------------------------------------------------------- roff

// Text that continues a line (after a font change, say) needs no protection
// against being read as a request.
std::string escapeRoff(std::string_view text, bool line_start) {
  // Decodes the text rune by rune and writes plain ASCII. Callers add font changes and macros
  // after this step, since a backslash put in earlier would be escaped like any other text.
  std::string s;
  while (!text.empty()) {
    auto [r, n] = lib::decodeRune(text);
    text.remove_prefix(n);
    if (r == '\n') {
      s += '\n';
      line_start = true;
      continue;
    }
    if (r == '\t') r = ' ';
    // Control characters are dropped before line_start is cleared, so a period that follows one at
    // the start of a line is still protected.
    if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0)) continue;
    // roff reads a line that starts with a period or an apostrophe as a request. The zero-width \&
    // in front makes it ordinary text.
    if (line_start && (r == '.' || r == '\'')) s += "\\&";
    line_start = false;
    if (r == '\\') {
      s += "\\e";
    } else if (r == '-') {
      // A bare hyphen may be typeset as a typographic one; \- keeps option names such as --help
      // searchable and fit for copying.
      s += "\\-";
    } else if (r < 0x80) {
      s += static_cast<char>(r);
    } else {
      // U+00E9 becomes \[u00E9]. Even eight hex digits would need 13 bytes with the terminator, so
      // the buffer is large enough.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(r));
      s += buf;
    }
  }
  return s;
}

// For a macro argument in double quotes.
std::string roffArg(std::string_view text) {
  // Quotes are replaced after escaping: roffEscape lets them through, and in the other order the
  // backslash of \(dq would itself be escaped.
  std::string s;
  for (char ch : roffEscape(text)) {
    if (ch == '"') {
      s += "\\(dq";
    } else {
      s += ch;
    }
  }
  return "\"" + s + "\"";
}

// Names are not hyphenated: "\\%" before each word keeps it whole.
std::string roffBold(std::string_view text) {
  // "demo run" becomes \fB\%demo \%run\fR. The \% marks go in after escaping, one at the start and
  // one after each space.
  std::string s = "\\fB\\%";
  for (char ch : escapeRoff(text, false)) {
    s += ch;
    if (ch == ' ') s += "\\%";
  }
  return s + "\\fR";
}
std::string roffItalic(std::string_view text) { return "\\fI" + escapeRoff(text, false) + "\\fR"; }

// Puts .PP between paragraphs but not before the first, because the caller has just written the
// macro that opens the block. Only the first span of a paragraph can stand at the start of a line;
// later ones follow a font change and are escaped as continued text.
std::string roffProse(std::string_view text) {
  std::string s;
  bool first = true;
  for (const std::string& para : paragraphs(text)) {
    if (!first) s += ".PP\n";
    first = false;
    std::vector<std::string> parts = backtickSpans(para);
    std::string line;
    for (size_t i = 0; i < parts.size(); ++i) line += i % 2 ? roffBold(parts[i]) : escapeRoff(parts[i], i == 0);
    s += line + "\n";
  }
  return s;
}

// Text laid out as written (a command's description): no filling.
std::string roffVerbatim(std::string_view text) {
  std::string s = ".nf\n";
  // Each line is escaped by itself, so its first character gets the protection a line start needs.
  // An empty line is written as .sp to keep the vertical gap.
  for (const std::string& line : lines(text)) s += line.empty() ? ".sp\n" : roffEscape(line) + "\n";
  return s + ".fi\n";
}

// The usage line with the command's name in bold.
std::string roffUsage(const Command& c, const std::string& usage_line) {
  // For "demo run [flags]" the name "demo run" is cut off and set in bold, and " [flags]" follows
  // in the normal font. A usage line that does not begin with the full name is kept whole after
  // it.
  std::string name = c.full_name();
  std::string rest = usage_line.starts_with(name) ? usage_line.substr(name.size()) : " " + usage_line;
  return roffBold(name) + escapeRoff(rest, false);
}

// The placeholder is repeated after each name, as in "--profile string, -p string"; a switch
// without one shows its names alone.
std::string roffFlagTag(const HelpFlag& f) {
  std::vector<std::string> names;
  for (const auto& n : f.names)
    names.push_back(roffBold(n) + (f.placeholder.empty() ? "" : " " + roffItalic(f.placeholder)));
  return join(names, ", ");
}

// The help switch has a null flag, hence the test before reading required. An option that is both
// reads "(required; repeatable; ...)", and an option that is neither gives an empty string, not
// empty parentheses.
std::string flagNotes(const HelpFlag& f) {
  std::vector<std::string> notes;
  if (f.flag && f.flag->required) notes.emplace_back("required");
  if (f.repeatable) notes.emplace_back("repeatable; each value is also split at commas");
  return notes.empty() ? "" : "(" + join(notes, "; ") + ")";
}

// One option as help shows it: usage, default, environment variables.
std::string flagHelpText(const HelpFlag& f) {
  // Empty pieces are left out, so join adds no stray spaces. A full entry reads like "Timeout (in
  // seconds) (default: 1800) [$CLIPARSE_T_TIMEOUT]".
  std::vector<std::string> parts;
  if (!f.usage.empty()) parts.push_back(f.usage);
  if (!f.default_value.empty()) parts.push_back("(default: " + f.default_value + ")");
  if (!f.env_vars.empty()) {
    std::vector<std::string> vars;
    for (const auto& v : f.env_vars) vars.push_back("$" + v);
    parts.push_back("[" + join(vars, ", ") + "]");
  }
  return join(parts, " ");
}

std::string roffFlagItem(const HelpFlag& f) {
  // .TP takes the next line as the tag and what follows as its indented body, so all names of the
  // option must stay on one line. The help text opens a new line and is escaped as such; the notes
  // continue it.
  std::string s = ".TP\n" + roffFlagTag(f) + "\n" + roffEscape(flagHelpText(f));
  if (std::string notes = flagNotes(f); !notes.empty()) s += " " + roffItalic(notes);
  return s + "\n";
}

// Leaves out a help switch that matches the root's. hasShownFlags applies the same test to decide
// on a heading, so the two conditions must change together or a heading may stand over an empty
// list.
std::string roffFlags(const std::vector<HelpFlag>& flags, const HelpModel& root_model) {
  std::string s;
  for (const HelpFlag& f : flags) {
    if (f.flag || unusualHelpSwitch(f, root_model)) s += roffFlagItem(f);
  }
  return s;
}

// Returns nothing for a command without aliases, so callers append the result without asking.
std::string roffAliases(const Command& c) {
  if (c.aliases.empty()) return "";
  std::vector<std::string> names;
  for (const auto& a : c.aliases) names.push_back(roffBold(a));
  return ".PP\n" + roffEscape(c.aliases.size() == 1 ? "Alias: " : "Aliases: ") + join(names, ", ") + "\n";
}

bool hasShownFlags(const std::vector<HelpFlag>& flags, const HelpModel& root_model) {
  return std::any_of(flags.begin(), flags.end(),
                     [&](const HelpFlag& f) { return f.flag || unusualHelpSwitch(f, root_model); });
}

// Commas join the names of one option and semicolons separate options: for "demo run" the list
// reads "--profile, -p; --debug, -d".
std::string roffRefused(const Command& c, const HelpModel& model) {
  std::vector<HelpFlag> refused = refusedGlobalFlags(c, model);
  if (refused.empty()) return "";
  std::vector<std::string> names;
  for (const HelpFlag& f : refused) {
    std::vector<std::string> ns;
    for (const auto& n : f.names) ns.push_back(roffBold(n));
    names.push_back(join(ns, ", "));
  }
  return ".PP\n" + roffEscape("The global flags ") + join(names, "; ") + roffEscape(" are not accepted after ") +
         roffBold(c.full_name()) + roffEscape(", whose own flags use their names; give them before the command name.") +
         "\n";
}

// "demo branch" becomes "demo-branch". The file name, the title line and the references between
// pages all use this form, so they stay in step.
std::string pageName(const Command& c) {
  std::string s = c.full_name();
  std::replace(s.begin(), s.end(), ' ', '-');
  return s;
}

// Changes ASCII letters only; the bytes of multibyte UTF-8 characters pass through untouched.
std::string upper(std::string s) {
  for (char& ch : s) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return s;
}

// The summary is a parameter because the root page takes it from ReferenceInfo and a command page
// from the command's usage.
std::string roffHeader(const Command& c, const ReferenceInfo& info, std::string_view summary) {
  std::string s = ".TH " + roffArg(upper(pageName(c))) + " 1 " + roffArg(info.date) + " " + roffArg(info.version) +
                  " " + roffArg(info.manual) + "\n";
  s += ".SH NAME\n" + roffEscape(pageName(c));
  // Tools that index man pages look for this "name \- summary" form in the NAME section, so the
  // separator is written raw and only the summary is escaped.
  if (!summary.empty()) s += " \\- " + escapeRoff(summary, false);
  return s + "\n";
}

// The body of one command: its line, aliases, usage, description, options.
std::string roffCommandBody(const Command& c, const HelpModel& root_model) {
  HelpModel m = helpModel(c, defaultHelpLayout(c));
  std::string s;
  if (!c.usage.empty()) s += roffEscape(c.usage) + "\n";
  s += roffAliases(c);
  s += ".PP\n" + roffUsage(c, m.usage_line) + "\n";
  if (!c.description.empty()) s += ".PP\n" + roffVerbatim(c.description);
  if (hasShownFlags(m.flags, root_model)) s += ".PP\n" + roffEscape("Flags:") + "\n" + roffFlags(m.flags, root_model);
  s += roffRefused(c, m);
  return s;
}

// Appends the subtree in depth-first order, each command before its own subcommands. What lies
// below a hidden command is not reached, since documented() stops there.
void collectDescendants(const Command& c, std::vector<const Command*>& out) {
  for (const Command* sub : documented(c)) {
    out.push_back(sub);
    collectDescendants(*sub, out);
  }
}

// Each reference goes on a line of its own; in filled text roff joins them again with spaces.
std::string roffSeeAlso(const std::vector<std::string>& pages) {
  std::vector<std::string> refs;
  for (const auto& p : pages) refs.push_back(roffBold(p) + "(1)");
  return ".SH \"SEE ALSO\"\n" + join(refs, ",\n") + "\n";
}

std::string rootPage(const Command& root, const ReferenceInfo& info) {
  HelpModel m = helpModel(root, HelpLayout::Root);
  std::string s = roffHeader(root, info, info.summary);
  s += ".SH SYNOPSIS\n" + roffUsage(root, m.usage_line) + "\n";
  // The two descriptions are treated differently: the one from ReferenceInfo is prose and gets
  // refilled, while the root command's own keeps its line breaks.
  if (!info.description.empty() || !root.description.empty()) {
    s += ".SH DESCRIPTION\n" + roffProse(info.description);
    if (!root.description.empty()) s += ".PP\n" + roffVerbatim(root.description);
  }
  std::vector<std::string> see_also;
  if (!m.commands.empty()) {
    s += ".SH COMMANDS\n";
    for (const HelpCommand& hc : m.commands) {
      std::vector<std::string> names;
      for (const auto& n : hc.names) names.push_back(roffBold(n));
      s += ".TP\n" + join(names, ", ") + "\n" + roffEscape(hc.usage);
      // Built-in commands have no page, so they get neither a "see" note nor an entry under SEE
      // ALSO.
      if (!isBuiltin(*hc.command)) {
        see_also.push_back(pageName(*hc.command));
        s += roffEscape("; see ") + roffBold(see_also.back()) + "(1).";
      }
      s += "\n";
    }
  }
  if (!m.flags.empty()) {
    s += ".SH \"GLOBAL FLAGS\"\n";
    s += roffEscape("Accepted before the command name and after it, unless a command's page says otherwise.") + "\n";
    // The root page lists the help switch too, without the unusualHelpSwitch test, because this is
    // the place the other pages rely on.
    for (const HelpFlag& f : m.flags) s += roffFlagItem(f);
  }
  for (const ReferenceSection& sec : info.sections) {
    s += ".SH " + roffArg(upper(sec.title)) + "\n" + roffProse(sec.text);
    for (const ReferenceItem& item : sec.items) {
      std::vector<std::string> terms;
      for (const auto& t : itemTerms(item)) terms.push_back(roffBold(t));
      s += ".TP\n" + join(terms, ", ") + "\n" + roffProse(item.text);
    }
  }
  if (!see_also.empty()) s += roffSeeAlso(see_also);
  return s;
}

// Covers a top-level command together with its whole visible subtree, since nested commands have
// no page of their own. Options of the root are not listed again: the page points to the root's
// and adds only the exceptions found by roffRefused.
std::string commandPage(const Command& root, const Command& c, const ReferenceInfo& info, const HelpModel& root_model) {
  HelpModel m = helpModel(c, defaultHelpLayout(c));
  std::string s = roffHeader(c, info, c.usage);
  std::vector<const Command*> subs;
  collectDescendants(c, subs);
  // Without .nf the usage lines of the command and its descendants would be filled into one
  // paragraph.
  s += ".SH SYNOPSIS\n.nf\n" + roffUsage(c, m.usage_line) + "\n";
  for (const Command* sub : subs) s += roffUsage(*sub, helpModel(*sub, defaultHelpLayout(*sub)).usage_line) + "\n";
  s += ".fi\n";
  s += ".SH DESCRIPTION\n";
  if (!c.usage.empty()) s += roffEscape(c.usage) + "\n";
  s += roffAliases(c);
  if (!c.description.empty()) s += ".PP\n" + roffVerbatim(c.description);
  if (!subs.empty()) {
    s += ".SH COMMANDS\n";
    // Subsections are flat at any depth, so the full name in the heading is what shows where a
    // command belongs.
    for (const Command* sub : subs) s += ".SS " + roffArg(sub->full_name()) + "\n" + roffCommandBody(*sub, root_model);
  }
  if (hasShownFlags(m.flags, root_model)) s += ".SH FLAGS\n" + roffFlags(m.flags, root_model);
  s += ".SH \"GLOBAL FLAGS\"\n" + roffEscape("The global flags of ") + roffBold(root.name) + "(1)" +
       roffEscape(" are accepted before the command name and after it, unless said otherwise here.") + "\n";
  s += roffRefused(c, m);
  s += roffSeeAlso({pageName(root)});
  return s;
}

// ---------------------------------------------------------------- Markdown

size_t longestBacktickRun(std::string_view text) {
  // The run restarts at any other character: "a``b`" gives 2, not 3.
  size_t longest = 0, run = 0;
  for (char ch : text) {
    run = ch == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Code delimited by more backticks than it holds in a row.
std::string codeSpan(std::string_view text) {
  std::string fence(longestBacktickRun(text) + 1, '`');
  // A backtick at either end would merge with the fence, so "`x" is written as "`` `x ``".
  // Markdown strips one space from each side when it renders the span.
  bool pad = !text.empty() && (text.front() == '`' || text.back() == '`');
  return fence + (pad ? " " : "") + std::string(text) + (pad ? " " : "") + fence;
}

std::string fenced(std::string_view text) {
  // A fence needs at least three backticks, and one more than the longest run inside, so text
  // holding ``` is enclosed in four. Nothing within the block needs Markdown escaping.
  std::string fence(std::max<size_t>(3, longestBacktickRun(text) + 1), '`');
  std::string s = fence + "text\n";
  for (const std::string& line : lines(text)) s += line + "\n";
  return s + fence + "\n";
}

// A line break would end the table row, so it becomes a space; markdownEscape takes care of the
// column separator.
std::string mdCell(std::string_view text) {
  std::string s = markdownEscape(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// Each paragraph ends with one newline, and a second goes in before the next to form the blank
// line. Empty text gives an empty string.
std::string mdProse(std::string_view text) {
  std::string s;
  for (const std::string& para : paragraphs(text)) {
    if (!s.empty()) s += "\n";
    std::vector<std::string> parts = backtickSpans(para);
    for (size_t i = 0; i < parts.size(); ++i) s += i % 2 ? codeSpan(parts[i]) : markdownEscape(parts[i]);
    s += "\n";
  }
  return s;
}

// GitHub's heading anchors: lower case, blanks to dashes, other punctuation dropped.
std::string anchor(std::string_view heading) {
  // "demo branch" becomes "demo-branch". The contents list and the command tables build their
  // links from the same full name that mdCommandSection writes as its heading; changing one side
  // alone would break them.
  std::string s;
  for (char ch : heading) {
    if (ch >= 'A' && ch <= 'Z') {
      s += static_cast<char>(ch - 'A' + 'a');
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_') {
      s += ch;
    } else if (ch == ' ') {
      s += '-';
    }
  }
  return s;
}

std::string mdFlagNames(const HelpFlag& f) {
  std::vector<std::string> names;
  for (const auto& n : f.names) names.push_back(codeSpan(f.placeholder.empty() ? n : n + " " + f.placeholder));
  return join(names, ", ");
}

std::string mdFlagTable(const std::vector<HelpFlag>& flags, const HelpModel& root_model) {
  std::vector<const HelpFlag*> shown;
  for (const HelpFlag& f : flags) {
    if (f.flag || unusualHelpSwitch(f, root_model)) shown.push_back(&f);
  }
  if (shown.empty()) return "";
  // The Default and Environment columns appear only when a shown option has something to put in
  // them. Header, rule and rows test the same two values in the same order, which keeps the cell
  // counts equal.
  bool defaults = std::any_of(shown.begin(), shown.end(), [](const HelpFlag* f) { return !f->default_value.empty(); });
  bool env = std::any_of(shown.begin(), shown.end(), [](const HelpFlag* f) { return !f->env_vars.empty(); });
  std::string s = "| Flag | Meaning |";
  std::string rule = "|---|---|";
  if (defaults) {
    s += " Default |";
    rule += "---|";
  }
  if (env) {
    s += " Environment |";
    rule += "---|";
  }
  s += "\n" + rule + "\n";
  for (const HelpFlag* f : shown) {
    s += "| " + mdFlagNames(*f) + " | " + mdCell(f->usage);
    // The asterisks go around the escaped notes; put in earlier, they would be escaped and shown
    // literally.
    if (std::string notes = flagNotes(*f); !notes.empty()) s += " *" + mdCell(notes) + "*";
    s += " |";
    // An option without a default still needs its cell. codeSpan is skipped for it, as an empty
    // span would leave two bare backticks.
    if (defaults) s += " " + (f->default_value.empty() ? std::string() : codeSpan(f->default_value)) + " |";
    if (env) {
      std::vector<std::string> vars;
      for (const auto& v : f->env_vars) vars.push_back(codeSpan(v));
      s += " " + join(vars, ", ") + " |";
    }
    s += "\n";
  }
  return s;
}

std::string mdCommandTable(const HelpModel& m) {
  std::string s = "| Command | Aliases | Meaning |\n|---|---|---|\n";
  for (const HelpCommand& hc : m.commands) {
    // The first name is the command's own and the rest are aliases, so the list must not be empty.
    std::string name = codeSpan(hc.names.front());
    // Built-in commands have no section to link to and are shown as plain code.
    if (!isBuiltin(*hc.command)) name = "[" + name + "](#" + anchor(hc.command->full_name()) + ")";
    std::vector<std::string> aliases;
    for (size_t i = 1; i < hc.names.size(); ++i) aliases.push_back(codeSpan(hc.names[i]));
    s += "| " + name + " | " + join(aliases, ", ") + " | " + mdCell(hc.usage) + " |\n";
  }
  return s;
}

std::string mdRefused(const Command& c, const HelpModel& m) {
  std::vector<HelpFlag> refused = refusedGlobalFlags(c, m);
  if (refused.empty()) return "";
  std::vector<std::string> names;
  for (const HelpFlag& f : refused) {
    std::vector<std::string> ns;
    for (const auto& n : f.names) ns.push_back(codeSpan(n));
    names.push_back(join(ns, ", "));
  }
  return "The global flags " + join(names, "; ") + " are not accepted after " + codeSpan(c.full_name()) +
         ", whose own flags use their names; give them before the command name.\n";
}

int headingLevel(const Command& c) {
  int depth = 0;
  for (const Command* p = c.parent(); p; p = p->parent()) ++depth;
  // The root is not counted as a level: a top-level command (depth 1) gets level 2, its subcommand
  // level 3, and from depth 5 on the level stays at 6, the deepest heading Markdown has.
  return std::min(6, 2 + std::max(0, depth - 1));
}

// Appends the command's section and then those of its visible subcommands, in the order mdContents
// lists them. Each optional block brings its own leading newline, so leaving one out does not
// disturb the blank lines around the others.
void mdCommandSection(const Command& c, const HelpModel& root_model, std::string& out) {
  HelpModel m = helpModel(c, defaultHelpLayout(c));
  out += "\n" + std::string(headingLevel(c), '#') + " " + c.full_name() + "\n\n";
  if (!c.usage.empty()) out += mdCell(c.usage) + "\n\n";
  if (!c.aliases.empty()) {
    std::vector<std::string> names;
    for (const auto& a : c.aliases) names.push_back(codeSpan(a));
    out += (c.aliases.size() == 1 ? "Alias: " : "Aliases: ") + join(names, ", ") + "\n\n";
  }
  out += fenced(m.usage_line);
  if (!c.description.empty()) out += "\n" + fenced(c.description);
  if (isGroup(c)) out += "\n" + mdCommandTable(m);
  if (std::string table = mdFlagTable(m.flags, root_model); !table.empty()) out += "\n" + table;
  if (std::string refused = mdRefused(c, m); !refused.empty()) out += "\n" + refused;
  for (const Command* sub : documented(c)) mdCommandSection(*sub, root_model, out);
}

void mdContents(const Command& c, int depth, std::string& out) {
  out += std::string(2 * depth, ' ') + "- [" + markdownEscape(c.full_name()) + "](#" + anchor(c.full_name()) + ")\n";
  // The root and the top-level commands share depth 0, because the depth grows only below a
  // command that has a parent. "demo branch" is therefore not indented, and "demo branch ls" is
  // indented by two spaces.
  for (const Command* sub : documented(c)) mdContents(*sub, c.parent() ? depth + 1 : depth, out);
}

}  // namespace

// For text that begins an output line. Text placed after something else on the line goes through
// escapeRoff with line_start false.
std::string roffEscape(std::string_view text) { return escapeRoff(text, true); }

std::string markdownEscape(std::string_view text) {
  std::string s;
  // Working byte by byte is enough for UTF-8: the characters escaped here are ASCII and never
  // occur inside a multibyte sequence.
  for (char ch : text) {
    switch (ch) {
      case '\\':
      case '`':
      case '*':
      case '_':
      case '[':
      case ']':
      case '<':
      case '>':
      case '|':
      case '~':
        s += '\\';
        break;
      default:
        break;
    }
    s += ch;
  }
  return s;
}

// The root's page comes first, then the top-level commands in tree order. Deeper commands are
// described on the page of their top-level ancestor.
std::vector<ManPage> manPages(const Command& root, const ReferenceInfo& info) {
  HelpModel root_model = helpModel(root, HelpLayout::Root);
  std::vector<ManPage> pages;
  pages.push_back({pageName(root) + ".1", rootPage(root, info)});
  for (const Command* c : documented(root))
    pages.push_back({pageName(*c) + ".1", commandPage(root, *c, info, root_model)});
  return pages;
}

std::string markdownReference(const Command& root, const ReferenceInfo& info) {
  HelpModel m = helpModel(root, HelpLayout::Root);
  // A version text, when given, replaces the program's name in the title instead of being added to
  // it.
  std::string out = "# " + markdownEscape(info.version.empty() ? root.name : info.version) + " command reference\n\n";
  out += "<!-- Generated from the program's command tree; edits here are lost. -->\n\n";
  mdContents(root, 0, out);

  out += "\n## " + root.name + "\n\n";
  if (!info.description.empty()) out += mdProse(info.description) + "\n";
  out += fenced(m.usage_line);
  if (!root.description.empty()) out += "\n" + fenced(root.description);
  if (!m.commands.empty()) out += "\n### Commands\n\n" + mdCommandTable(m);
  if (!m.flags.empty()) {
    out +=
        "\n### Global flags\n\nAccepted before the command name and after it, unless a command's section says "
        "otherwise.\n\n";
    // The help switch is kept out of the table and described in a sentence below it, which is why
    // later sections mention it only when its names differ.
    std::vector<HelpFlag> globals;
    for (const HelpFlag& f : m.flags) {
      if (f.flag) globals.push_back(f);
    }
    out += mdFlagTable(globals, m);
    for (const HelpFlag& f : m.flags) {
      if (f.flag) continue;
      std::vector<std::string> names;
      for (const auto& n : f.names) names.push_back(codeSpan(n));
      out += "\nEvery command also takes " + join(names, ", ") + ": " + markdownEscape(f.usage) + ".\n";
    }
  }
  for (const ReferenceSection& sec : info.sections) {
    out += "\n### " + markdownEscape(sec.title) + "\n";
    if (!sec.text.empty()) out += "\n" + mdProse(sec.text);
    if (!sec.items.empty()) out += "\n";
    for (const ReferenceItem& item : sec.items) {
      std::vector<std::string> terms;
      for (const auto& t : itemTerms(item)) terms.push_back(codeSpan(t));
      out += "- " + join(terms, ", ") + ": ";
      // mdProse ends its text with a newline; it is removed here because the list entry adds its
      // own. In the loop below, pos moves on by 4, the length of the inserted "\n\n  ", so the
      // search resumes after the indent.
      std::string text = mdProse(item.text);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // Later paragraphs of an item stay inside its list entry.
      for (size_t pos = 0; (pos = text.find("\n\n", pos)) != std::string::npos; pos += 4)
        text.replace(pos, 2, "\n\n  ");
      out += text + "\n";
    }
  }
  // The root's model goes along to each section as the standard for the help switch.
  for (const Command* c : documented(root)) mdCommandSection(*c, m, out);
  return out;
}

}  // namespace lib::cli
