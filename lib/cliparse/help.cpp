// Help text in the three layouts, and the same texts in pieces for other
// renderers (helpModel).
#include <algorithm>
#include <string>
#include <vector>

#include "lib/base/quote.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/cliparse/cliparse.h"
#include "lib/cliparse/internal.h"

namespace lib::cli {

using namespace internal;

namespace {

constexpr int kHelpPadding = 2;

// Go's text/tabwriter with padding 2, for the cell before the first tab of
// each line: adjacent lines holding a tab form a block whose first cells are
// padded to the block's widest plus the padding. Help lines have one tab.
std::string align(std::string_view text) {
  // Each block is gone through twice, first to find its widest cell and then to write it. With the
  // cells "ls" and "diff" the width is 4 + 2 = 6, so "ls" gets four spaces and "diff" two.
  std::vector<std::string> lines = lib::split(text, "\n");
  std::string out;
  for (size_t i = 0; i < lines.size();) {
    // A line without a tab is copied as it is and ends the block, so blank lines and titles let
    // each section have its own column.
    if (lines[i].find('\t') == std::string::npos) {
      out += lines[i];
      if (i + 1 < lines.size()) out += '\n';
      ++i;
      continue;
    }
    size_t end = i;
    size_t width = 0;
    while (end < lines.size() && lines[end].find('\t') != std::string::npos) {
      // Measured in characters, not bytes, so names outside ASCII still line up.
      width = std::max(width, lib::runeCount(std::string_view(lines[end]).substr(0, lines[end].find('\t'))));
      ++end;
    }
    width += kHelpPadding;
    for (; i < end; ++i) {
      size_t tab = lines[i].find('\t');
      std::string_view cell = std::string_view(lines[i]).substr(0, tab);
      out += cell;
      // The width is the block's maximum plus the padding, so the unsigned subtraction gives at
      // least kHelpPadding and cannot wrap.
      out.append(width - lib::runeCount(cell), ' ');
      out += std::string_view(lines[i]).substr(tab + 1);
      if (i + 1 < lines.size()) out += '\n';
    }
  }
  return out;
}

// Kinds that are neither Bool nor integer, string lists included, show as "string". The views
// point at literals, so they stay valid after the call.
std::string_view flagPlaceholder(const Flag& f) {
  return f.kind == FlagKind::Bool ? "" : isInteger(f.kind) ? "int" : "string";
}

std::string dashed(const std::string& name) { return (lib::runeCount(name) > 1 ? "--" : "-") + name; }

// The placeholder follows each name and not just the last: a string flag output with alias o gives
// "--output string, -o string". A string list repeats the whole text in brackets to show that it
// can be given again.
std::string flagNamesText(const Flag& f) {
  std::string placeholder(flagPlaceholder(f));
  if (!placeholder.empty()) placeholder.insert(placeholder.begin(), ' ');
  std::vector<std::string> names;
  auto add = [&](const std::string& n) { names.push_back(dashed(n) + placeholder); };
  add(f.name);
  for (const auto& a : f.aliases) add(a);
  std::string s = join(names, ", ");
  if (f.kind == FlagKind::StringList) s += " [ " + join(names, ", ") + " ]";
  return s;
}

// The value help shows as "(default: <value>)"; empty when it shows none.
std::string flagDefaultValue(const Flag& f) {
  // A required flag shows no default, even if one is set.
  if (f.hide_default || f.required) return "";
  if (f.kind == FlagKind::String) return f.default_value.empty() ? "" : lib::quote(f.default_value);
  if (isInteger(f.kind)) {
    // An integer flag without a default text is shown as 0, whereas a string flag without one
    // shows nothing.
    if (f.default_value.empty()) return "0";
    // A number is parsed at the flag's own size and printed back in decimal. Text that does not
    // parse is shown as written instead of being dropped.
    auto n = lib::parseInt(f.default_value, 0, bitSize(f.kind));
    return n ? std::to_string(*n) : f.default_value;
  }
  // Bool and string list flags end up here and show no default.
  return "";
}

std::string flagDefaultText(const Flag& f) {
  std::string v = flagDefaultValue(f);
  return v.empty() ? "" : "(default: " + v + ")";
}

// Builds one line with the tab that align() later turns into spaces. An integer flag limit with
// usage "Max rows", default 20 and variable LIMIT gives "--limit int", a tab, then "Max rows
// (default: 20) [$LIMIT]". Empty parts are left out, so no double spaces appear.
std::string flagLine(const Flag& f) {
  std::vector<std::string> parts;
  if (!f.usage.empty()) parts.push_back(f.usage);
  if (auto d = flagDefaultText(f); !d.empty()) parts.push_back(std::move(d));
  if (!f.env_vars.empty()) {
    std::vector<std::string> vars;
    for (const auto& v : f.env_vars) vars.push_back("$" + v);
    parts.push_back("[" + join(vars, ", ") + "]");
  }
  return flagNamesText(f) + "\t" + join(parts, " ");
}

std::vector<std::string> ownFlagLines(const Command& c) {
  std::vector<std::string> lines;
  for (const Flag& f : c.flags) {
    if (!f.hidden) lines.push_back(flagLine(f));
  }
  std::vector<std::string> names;
  for (const auto& n : helpFlagNames(c)) names.push_back((n.size() > 1 ? "--" : "-") + n);
  // The help option has no entry in c.flags and is added after the own flags. When helpFlagNames
  // returns nothing, the line is left out.
  if (!names.empty()) lines.push_back(join(names, ", ") + "\t" + std::string(kHelpFlagUsage));
  return lines;
}

std::vector<std::string> inheritedFlagLines(const Command& c) {
  std::vector<std::string> lines;
  for (const auto& [f, owner] : inheritedFlags(c)) {
    if (!f->hidden) lines.push_back(flagLine(*f));
  }
  return lines;
}

// Name and aliases form the first cell, the usage the second, in the same one-tab shape as
// flagLine().
std::string commandEntry(const Command& c) {
  std::vector<std::string> names{c.name};
  names.insert(names.end(), c.aliases.begin(), c.aliases.end());
  return join(names, ", ") + "\t" + c.usage;
}

// Visible subcommands, grouped under their category names when any has one
// (commands without a category first).
std::vector<std::string> commandLines(const Command& c) {
  std::vector<const Command*> subs = visibleSubcommands(c);
  std::vector<std::string> lines;
  std::vector<std::string> categories;
  for (const Command* s : subs) {
    if (s->category.empty()) {
      lines.push_back(commandEntry(*s));
    } else if (std::find(categories.begin(), categories.end(), s->category) == categories.end()) {
      // Each category is noted once, on its first appearance; its commands are added in the second
      // loop.
      categories.push_back(s->category);
    }
  }
  // Categories are sorted by name, while the commands inside one keep the order of
  // visibleSubcommands().
  std::sort(categories.begin(), categories.end());
  for (const auto& cat : categories) {
    // The blank line and the heading hold no tab, so align() pads each category separately.
    lines.push_back("");
    lines.push_back(cat + ":");
    for (const Command* s : subs) {
      if (s->category == cat) lines.push_back("  " + commandEntry(*s));
    }
  }
  // When all commands have a category, the list starts with the separating blank line, which would
  // leave a gap under the section title. A command entry is never empty because it holds a tab.
  if (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  return lines;
}

// Blank lines at the end are dropped and those inside are kept. A text made only of line breaks
// gives no lines, and render() then leaves out the section.
std::vector<std::string> bodyLines(const std::string& text) {
  if (text.empty()) return {};
  std::vector<std::string> lines = lib::split(text, "\n");
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string argumentsUsage(const Command& c) {
  std::string s;
  for (const Arg& a : c.arguments) s += a.usage.empty() ? a.name : a.usage;
  return s;
}

// Hidden subcommands do not count, so a command that has no others shows no "<command>". In the
// Command layout a command with visible ones reads "[flags] <command> [flags]": the first part
// stands for its own flags, the second for those of the subcommand.
std::string helpUsageLine(const Command& c, HelpLayout layout) {
  bool subs = !visibleSubcommands(c).empty();
  std::string line = c.full_name();
  switch (layout) {
    case HelpLayout::Root:
    case HelpLayout::Subcommand:
      if (subs) line += " <command> [flags]";
      if (!c.arguments.empty()) line += " [arguments...]";
      break;
    case HelpLayout::Command:
      line += " [flags]";
      if (subs) line += " <command> [flags]";
      if (!c.arguments.empty()) line += " " + argumentsUsage(c);
      break;
  }
  return line;
}

// The structured counterpart of flagLine(), with the default left without its "(default: )"
// wrapping. It keeps a pointer to f, so the command that owns the flag has to outlive the result.
HelpFlag helpFlag(const Flag& f) {
  HelpFlag h;
  h.flag = &f;
  h.names.push_back(dashed(f.name));
  for (const auto& a : f.aliases) h.names.push_back(dashed(a));
  h.placeholder = flagPlaceholder(f);
  h.repeatable = f.kind == FlagKind::StringList;
  h.usage = f.usage;
  h.default_value = flagDefaultValue(f);
  h.env_vars = f.env_vars;
  return h;
}

// The title is only a view; helpText() passes literals, which outlive the rendering. An empty body
// means that the section is not printed.
struct Section {
  std::string_view title;
  std::vector<std::string> body;
};

std::string render(const Command& c, const std::vector<Section>& sections) {
  std::string s = c.full_name();
  if (!c.usage.empty()) s += " - " + c.usage;
  s += "\n";
  for (const auto& sec : sections) {
    if (sec.body.empty()) continue;
    s += "\n";
    s += sec.title;
    s += "\n";
    // Blank lines get no indent, so the output has no lines made of spaces only.
    for (const auto& line : sec.body) s += line.empty() ? "\n" : "   " + line + "\n";
  }
  // Aligned once over the finished text, so the indent counts as part of the first cell.
  return align(s);
}

// Turns a missing value into an empty body, so a command without a category gets no "Category:"
// section.
std::vector<std::string> oneLine(const std::string& s) {
  if (s.empty()) return {};
  return {s};
}

}  // namespace

// The order of the lists is the order of the printed sections. The layouts differ in their
// sections: Root titles its own flags "Global Flags:" and lists no inherited ones, Command has no
// list of subcommands, and Subcommand has both that list and the inherited flags.
std::string Command::helpText(HelpLayout layout) const {
  const std::string usage_line = helpUsageLine(*this, layout);
  switch (layout) {
    case HelpLayout::Root:
      return render(*this, {{"Usage:", {usage_line}},
                            {"Description:", bodyLines(description)},
                            {"Commands:", commandLines(*this)},
                            {"Global Flags:", ownFlagLines(*this)}});
    case HelpLayout::Command:
      return render(*this, {{"Usage:", {usage_line}},
                            {"Category:", oneLine(category)},
                            {"Description:", bodyLines(description)},
                            {"Flags:", ownFlagLines(*this)},
                            {"Global Flags:", inheritedFlagLines(*this)}});
    case HelpLayout::Subcommand:
      return render(*this, {{"Usage:", {usage_line}},
                            {"Category:", oneLine(category)},
                            {"Description:", bodyLines(description)},
                            {"Available Commands:", commandLines(*this)},
                            {"Flags:", ownFlagLines(*this)},
                            {"Global Flags:", inheritedFlagLines(*this)}});
  }
  // Each case above returns, so this is reached only with a layout value outside the three.
  return {};
}

void Command::printHelp(HelpLayout layout) const { emitOut(*this, helpText(layout)); }

std::string renderHelp(const Command& cmd, HelpLayout layout) { return cmd.helpText(layout); }

HelpLayout defaultHelpLayout(const Command& cmd) { return layoutFor(cmd); }

// Uses the same helpers as the text layouts, so names, defaults and hidden entries agree with
// them. Commands come as a flat list without category headings, and a renderer that wants groups
// can read the category through the command pointer. These pointers refer into cmd's tree, which
// has to outlive the model.
HelpModel helpModel(const Command& cmd, HelpLayout layout) {
  HelpModel m;
  m.usage_line = helpUsageLine(cmd, layout);
  for (const Command* s : visibleSubcommands(cmd)) {
    HelpCommand hc;
    hc.command = s;
    hc.names.push_back(s->name);
    hc.names.insert(hc.names.end(), s->aliases.begin(), s->aliases.end());
    hc.usage = s->usage;
    m.commands.push_back(std::move(hc));
  }
  for (const Flag& f : cmd.flags) {
    if (!f.hidden) m.flags.push_back(helpFlag(f));
  }
  if (auto names = helpFlagNames(cmd); !names.empty()) {
    // The help entry is built by hand from its names, and its flag field is not assigned here.
    HelpFlag h;
    for (const auto& n : names) h.names.push_back(dashed(n));
    h.usage = kHelpFlagUsage;
    m.flags.push_back(std::move(h));
  }
  // At the root the own options are the global ones help lists.
  if (layout != HelpLayout::Root) {
    // Hidden inherited flags are left out here too, as in inheritedFlagLines().
    for (const auto& [f, owner] : inheritedFlags(cmd)) {
      if (!f->hidden) m.globalFlags.push_back(helpFlag(*f));
    }
  }
  return m;
}

}  // namespace lib::cli
