// Build-time tool: writes the manual pages and the Markdown command reference
// from the program's own command tree, so they say what --help says. Not
// installed.
//
//   keldra-reference --man-dir DIR --markdown FILE --date YYYY-MM-DD
//
// Pages in DIR that the tree no longer has are removed.
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/app/reference.h"
#include "cli/app/tree.h"
#include "cli/frame/seams.h"
#include "lib/fs/fs.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "keldra-reference: %s\n", what.c_str());
  return 1;
}

// Removes pages an earlier tree had and this one has not.
lib::Error removeStalePages(const std::string& dir, const std::set<std::string>& keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return lib::Error("list " + dir + ": " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return lib::Error("list " + dir + ": " + ec.message());
    const std::string name = it->path().filename().string();
    std::string_view page(name);
    if (page.ends_with(".gz")) page.remove_suffix(3);
    if (!page.ends_with(".1") || keep.contains(std::string(page))) continue;
    std::filesystem::remove(it->path(), ec);
    if (ec) return lib::Error("remove " + it->path().string() + ": " + ec.message());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string man_dir, markdown, date;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return fail("missing value for " + std::string(a));
    if (a == "--man-dir") {
      man_dir = argv[++i];
    } else if (a == "--markdown") {
      markdown = argv[++i];
    } else if (a == "--date") {
      date = argv[++i];
    } else {
      return fail("unknown argument " + std::string(a));
    }
  }
  if (man_dir.empty() || markdown.empty() || date.empty())
    return fail("usage: keldra-reference --man-dir DIR --markdown FILE --date YYYY-MM-DD");

  // The same tree the program runs; nothing in it connects or reads files
  // until an action runs, and none runs here.
  keldra::ProcessTerminal terminal;
  keldra::SystemClock clock;
  keldra::Settings settings;
  keldra::ServiceClients clients{settings};
  keldra::Seams seams{terminal, clock, clients, settings};
  auto root = keldra::buildApp(seams);
  root->linkTree();
  const lib::cli::ReferenceInfo info = keldra::referenceInfo(*root, date);

  if (lib::Error e = lib::fs::mkdirAll(man_dir, 0755)) return fail(e.text());
  std::set<std::string> written;
  const lib::fs::WriteOptions public_file{.mode = 0644, .keepMode = false};
  for (const auto& page : lib::cli::manPages(*root, info)) {
    if (lib::Error e = lib::fs::writeFileAtomic(man_dir + "/" + page.file_name, page.text, public_file))
      return fail(e.text());
    written.insert(page.file_name);
  }
  if (lib::Error e = removeStalePages(man_dir, written)) return fail(e.text());

  const std::string md_dir = std::filesystem::path(markdown).parent_path().string();
  if (!md_dir.empty()) {
    if (lib::Error e = lib::fs::mkdirAll(md_dir, 0755)) return fail(e.text());
  }
  if (lib::Error e = lib::fs::writeFileAtomic(markdown, lib::cli::markdownReference(*root, info), public_file))
    return fail(e.text());
  return 0;
}
