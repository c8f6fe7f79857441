# Shared by the packaging checks: failure reporting and what an installed
# tree must hold, worked out from the built program rather than from the
# generator, so a page the generator forgot is noticed.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The files an installation below PREFIX (without the leading slash) must
# have, one per line, sorted; ZSH_DIR is where zsh completion goes.
expected_files() {
  local keldra=$1 prefix=$2 zsh_dir=$3
  {
    echo "$prefix/bin/keldra"
    echo "$prefix/bin/keldra-local"
    echo "$prefix/share/bash-completion/completions/keldra"
    echo "$prefix/share/doc/keldra/commands.md"
    echo "$prefix/share/doc/keldra/copyright"
    echo "$prefix/share/fish/vendor_completions.d/keldra.fish"
    echo "$prefix/share/man/man1/keldra.1.gz"
    # One page per command the root help lists, but the built-in help.
    "$keldra" --help | awk '/^Commands:/ {on=1; next} /^$/ {on=0} on {print $1}' | tr -d ',' |
      grep -vx help | sed "s|.*|$prefix/share/man/man1/keldra-&.1.gz|"
    echo "$prefix/$zsh_dir/_keldra"
  } | sort
}

# Checks the manual pages, completion files and documents of an installed
# tree at ROOT/PREFIX against the program KELDRA.
check_installed_tree() {
  local keldra=$1 root=$2 prefix=$3 zsh_dir=$4
  local usr=$root/$prefix tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN

  # Pages render without a single warning of any kind.
  local page out
  for page in "$usr"/share/man/man1/*.1.gz; do
    out=$(zcat "$page" | groff -ww -man -Tutf8 -z 2>&1)
    [ -z "$out" ] || fail "groff warns about $page: $out"
  done
  # And through man, as a reader (and lintian) formats them; "w" is every warning, as groff -ww.
  for page in keldra.1.gz keldra-branch.1.gz; do
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -E UTF-8 -l -Tutf8 -Z "$usr/share/man/man1/$page" 2>&1 >/dev/null) ||
      fail "man -l $page failed: $out"
    [ -z "$out" ] || fail "man -l $page warns: $out"
  done
  # man finds the pages by name where they were installed.
  out=$(MANPATH="$usr/share/man" man -w keldra-branch) || fail "man -w keldra-branch found nothing"
  [ "$out" = "$usr/share/man/man1/keldra-branch.1.gz" ] || fail "man -w keldra-branch gave $out"
  out=$(MANPATH="$usr/share/man" MANWIDTH=80 man keldra-branch 2>&1)
  grep -q "keldra branch ls \[flags\] \[BRANCH_NAME\]" <<<"$out" || fail "man keldra-branch lacks the ls usage: $out"
  out=$(MANPATH="$usr/share/man" MANWIDTH=80 man keldra 2>&1)
  grep -q "keldra-branch(1)" <<<"$out" || fail "man keldra does not point to keldra-branch(1)"

  # The completion files are what the program prints.
  cmp -s "$usr/share/bash-completion/completions/keldra" <("$keldra" completion bash) || fail "bash completion differs"
  cmp -s "$usr/$zsh_dir/_keldra" <("$keldra" completion zsh) || fail "zsh completion differs"
  cmp -s "$usr/share/fish/vendor_completions.d/keldra.fish" <("$keldra" completion fish) || fail "fish completion differs"

  # Each shell finds its file where it was installed and completes from it.
  # bash-completion loads a command's completion on demand from
  # $XDG_DATA_DIRS/bash-completion/completions.
  out=$(HOME=$tmp XDG_DATA_DIRS="$usr/share" PATH="$usr/bin:$PATH" bash -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion keldra || exit 1
    COMP_WORDS=(keldra br); COMP_CWORD=1; COMPREPLY=()
    "$(complete -p keldra | sed "s/.* -F \([^ ]*\) .*/\1/")"
    printf "%s\n" "${COMPREPLY[@]}"
    COMP_WORDS=(keldra job ""); COMP_CWORD=2; COMPREPLY=()
    _keldra_complete
    printf "%s\n" "${COMPREPLY[@]}"')
  [ "$out" = "$(printf 'branch\nls\nget\nlogs\nstop\nhelp')" ] || fail "bash completion gave: $out"
  if command -v zsh >/dev/null; then
    out=$(HOME=$tmp zsh -f -c "fpath=('$usr/$zsh_dir' \$fpath); autoload -Uz compinit; compinit -u -d '$tmp/zcd';
      print -r -- \$_comps[keldra]")
    [ "$out" = "_keldra" ] || fail "zsh compinit did not pick up _keldra from $zsh_dir: $out"
  else
    fail "zsh is not installed (scripts/install-deps.sh installs it)"
  fi
  if command -v fish >/dev/null; then
    out=$(HOME=$tmp XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_DATA_DIRS="$usr/share" \
      PATH="$usr/bin:$PATH" fish -c 'complete -C "keldra br"')
    [ "$out" = "$(printf 'branch\tManage branches')" ] || fail "fish completion gave: $out"
  else
    fail "fish is not installed (scripts/install-deps.sh installs it)"
  fi

  cmp -s "$usr/share/doc/keldra/copyright" "$SOURCE_DIR/packaging/copyright" || fail "copyright differs"
  grep -q "^## keldra branch$" "$usr/share/doc/keldra/commands.md" || fail "commands.md has no keldra branch section"
}
