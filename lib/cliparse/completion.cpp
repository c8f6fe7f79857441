// Shell completion: the candidates the program prints for the words typed so
// far, and the scripts that ask for them. Each script hands the words back to
// the program with the completion flag appended and offers what it prints;
// the program, not the script, knows the command tree.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/utf8.h"
#include "lib/cliparse/cliparse.h"
#include "lib/cliparse/internal.h"

namespace lib::cli {

using namespace internal;

namespace {

// Candidates come as "name:usage" for shells that show descriptions.
bool describedCandidates() {
  // The variable named by kCompletionShellEnv decides alone when it is set: with the value "bash"
  // the answer is false even if SHELL ends in "zsh". The temporary string gives getenv the
  // terminated name it needs; the returned pointer belongs to the environment and outlives it.
  if (const char* shell = std::getenv(std::string(kCompletionShellEnv).c_str())) {
    std::string_view s(shell);
    return s == "zsh" || s == "fish";
  }
  // Without that variable only zsh is recognised, from a path such as /bin/zsh, so fish gets
  // descriptions only when its script names it.
  const char* sh = std::getenv("SHELL");
  return sh && std::string_view(sh).ends_with("zsh");
}

}  // namespace

// Walks from root along the finished words to the command being completed, then lists either its
// options or its subcommands, one per line. The words start after the program name, since the
// first positional one is looked up among root's subcommands. They are taken by value because a
// trailing option word is popped off before the walk.
std::string internal::completionCandidates(Command& root, std::vector<std::string> words) {
  std::optional<std::string> prefix;
  if (!words.empty() && words.back().starts_with('-')) {
    prefix = words.back();
    words.pop_back();
  }
  Command* cur = &root;
  for (size_t i = 0; i < words.size(); ++i) {
    WordKind kind = classify(words[i]);
    if (kind == WordKind::Option) {
      // A word like "--output=json" carries its own value, so the word after it is not skipped.
      if (words[i].find('=') != std::string::npos) continue;
      std::string_view name(words[i]);
      name.remove_prefix(name[1] == '-' ? 2 : 1);
      // Looked up afresh for each option, because the accepted names depend on the command reached
      // so far.
      AcceptedFlags accepted = acceptedFlags(*cur);
      auto it = accepted.find(name);
      // A flag that is not Bool takes the next word as its value. In "-p dev branch" this steps
      // over "dev", so the walk goes on at "branch" and does not look "dev" up as a subcommand.
      // Unknown names and entries without a flag skip nothing.
      if (it != accepted.end() && it->second.flag && it->second.flag->kind != FlagKind::Bool) ++i;
      continue;
    }
    // Below a command without subcommands, positional words are its arguments, so the walk ends
    // and cur stays on that command.
    if (kind != WordKind::Positional || !hasSubcommands(*cur)) break;
    Command* sub = findSubcommand(*cur, words[i]);
    // Past a word that names no subcommand nothing sensible can follow.
    if (!sub) return "";
    cur = sub;
  }

  bool described = describedCandidates();
  std::string out;
  auto emit = [&](std::string word, std::string_view usage) {
    // A candidate with no usage is printed bare, without a trailing colon, even for shells that
    // show descriptions.
    if (described && !usage.empty()) word += ":" + std::string(usage);
    out += word + "\n";
  };
  if (prefix) {
    // "--d" offers only long names starting with "d", while "-p" offers long and one-letter names
    // alike. A lone "-" leaves want empty, so it matches each name passed to offer.
    bool long_only = prefix->starts_with("--");
    std::string_view want(*prefix);
    want.remove_prefix(long_only ? 2 : 1);
    auto offer = [&](std::string_view name, std::string_view usage) {
      // Letters are counted, not bytes, so a one-letter name outside ASCII still gets a single
      // dash.
      size_t runes = lib::runeCount(name);
      if ((long_only && runes == 1) || !name.starts_with(want)) return;
      emit((runes > 1 ? "--" : "-") + std::string(name), usage);
    };
    // Only main names are offered, not aliases. The order is own flags, then help, then inherited
    // flags.
    for (const Flag& f : cur->flags) {
      if (!f.hidden) offer(f.name, f.usage);
    }
    auto help_names = helpFlagNames(*cur);
    if (!help_names.empty()) offer(help_names.front(), kHelpFlagUsage);
    for (const auto& [f, owner] : inheritedFlags(*cur)) {
      if (!f->hidden) offer(f->name, f->usage);
    }
  } else {
    // Subcommands are not filtered here, as the word being typed is not among the words unless it
    // starts with '-'. For "demo br" this prints the root's whole list and the shell side picks
    // "branch".
    for (const Command* s : visibleSubcommands(*cur)) emit(s->name, s->usage);
  }
  return out;
}

namespace {

// The @...@ marks in the four templates are replaced by fill(). A template must not contain a
// closing parenthesis directly followed by a double quote, because that ends the raw string.
constexpr std::string_view kBash = R"(# bash completion for @PROG@
# Load it with: source <(@PROG@ completion bash)
_@ID@_complete() {
  local cur="${COMP_WORDS[COMP_CWORD]}"
  local -a request=("${COMP_WORDS[@]:0:COMP_CWORD}")
  # A word being typed that starts with '-' asks for options.
  if [[ "$cur" == -* ]]; then
    request+=("$cur")
  fi
  local candidates line
  candidates=$(@ENV@=bash "${request[@]}" @FLAG@ 2>/dev/null) || return 0
  COMPREPLY=()
  # Options come already matched ("-p" offers "--project-dir"); other words
  # are matched here.
  while IFS= read -r line; do
    if [[ -n "$line" && ( "$cur" == -* || "$line" == "$cur"* ) ]]; then
      COMPREPLY+=("$line")
    fi
  done <<<"$candidates"
  return 0
}
complete -o bashdefault -o default -F _@ID@_complete @PROG@
)";

// The "#compdef" line has to stay first, since compinit looks for it there. The test on funcstack
// at the end lets one text serve two uses: autoloaded as a completion function it runs at once,
// while sourced it registers itself with compdef.
constexpr std::string_view kZsh = R"(#compdef @PROG@
# zsh completion for @PROG@
# Load it with: source <(@PROG@ completion zsh)
_@ID@() {
  local -a request candidates
  local cur="${words[CURRENT]}"
  request=("${(@Q)words[1,CURRENT-1]}")
  # A word being typed that starts with '-' asks for options.
  if [[ "$cur" == -* ]]; then
    request+=("${(Q)cur}")
  fi
  candidates=("${(@f)$(@ENV@=zsh "${request[@]}" @FLAG@ 2>/dev/null)}")
  if [[ -n "${candidates[1]}" ]]; then
    _describe -t values 'values' candidates
  else
    _files
  fi
}

if [[ "${funcstack[1]}" == "_@ID@" ]]; then
  _@ID@ "$@"
else
  compdef _@ID@ @PROG@
fi
)";

// string replace without -a changes only the first colon of each line, so colons inside a usage
// text survive. Matching against the typed word is left to fish.
constexpr std::string_view kFish = R"(# fish completion for @PROG@
# Load it with: @PROG@ completion fish | source
function __@ID@_complete
    set -l request (commandline -opc)
    set -l cur (commandline -ct)
    # A word being typed that starts with '-' asks for options.
    if string match -q -- '-*' "$cur"
        set -a request $cur
    end
    # Candidates come as "name:usage"; fish wants a tab between the two.
    env @ENV@=fish $request @FLAG@ 2>/dev/null | string replace -- ':' \t
end
complete -c @PROG@ -f -a '(__@ID@_complete)'
)";

// The variable is set in the user's own session, not just for the child process, hence the removal
// in the finally block.
constexpr std::string_view kPwsh = R"(# PowerShell completion for @PROG@
# Load it with: @PROG@ completion pwsh | Out-String | Invoke-Expression
Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $request = @()
    foreach ($element in $commandAst.CommandElements) {
        if ($element.Extent.StartOffset -ge $cursorPosition) { break }
        $request += $element.Extent.Text
    }
    # The word under the cursor is not a finished word.
    if ($wordToComplete -ne '' -and $request.Count -gt 1) {
        $request = @($request | Select-Object -SkipLast 1)
    }
    # A word being typed that starts with '-' asks for options.
    if ($wordToComplete.StartsWith('-')) { $request += $wordToComplete }
    $program = $request[0]
    $rest = @($request | Select-Object -Skip 1)
    $env:@ENV@ = 'pwsh'
    try {
        $candidates = @(& $program @rest '@FLAG@' 2>$null)
    } finally {
        Remove-Item Env:@ENV@ -ErrorAction SilentlyContinue
    }
    # Options come already matched; other words are matched here.
    $asksOptions = $wordToComplete.StartsWith('-')
    $candidates | Where-Object { $_ -and ($asksOptions -or $_.StartsWith($wordToComplete)) } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)";

// Shell function names: the program name with anything but letters, digits
// and '_' replaced.
std::string identifier(std::string_view prog) {
  std::string id;
  for (char c : prog) {
    // Works byte by byte, so "my-prog" becomes "my_prog" and a letter of two UTF-8 bytes becomes
    // two underscores.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    id += ok ? c : '_';
  }
  return id;
}

std::string fill(std::string_view tmpl, std::string_view prog) {
  const std::pair<std::string_view, std::string> subs[] = {
      {"@PROG@", std::string(prog)},
      {"@ID@", identifier(prog)},
      {"@ENV@", std::string(kCompletionShellEnv)},
      {"@FLAG@", std::string(kGenerateCompletionFlag)},
  };
  std::string out;
  // A single pass from left to right: inserted values are not scanned again, so a program name
  // that looks like a mark is left alone. The index moves in the body, by a whole key or by one
  // character.
  for (size_t i = 0; i < tmpl.size();) {
    bool replaced = false;
    for (const auto& [key, value] : subs) {
      if (tmpl.substr(i).starts_with(key)) {
        out += value;
        i += key.size();
        replaced = true;
        break;
      }
    }
    // An '@' that starts no key, as in the shell's own "[@]", is copied unchanged.
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

}  // namespace

std::string completionScript(std::string_view shell, std::string_view prog) {
  if (shell == "bash") return fill(kBash, prog);
  if (shell == "zsh") return fill(kZsh, prog);
  if (shell == "fish") return fill(kFish, prog);
  if (shell == "pwsh") return fill(kPwsh, prog);
  // An unknown shell yields an empty script rather than an error, so callers have to check for it.
  return "";
}

}  // namespace lib::cli
