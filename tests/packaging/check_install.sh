#!/usr/bin/env bash
# `cmake --install` of a built tree, into a local prefix and into a staging
# root for /usr: every file in its place with its mode, pages that render
# without warnings, completion files that each shell loads and that complete.
#   check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD_DIR=$(cd "$1" && pwd)
SOURCE_DIR=$(cd "$2" && pwd)
source "$SOURCE_DIR/tests/packaging/common.sh"
KELDRA=$BUILD_DIR/cli/keldra

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The zsh completion folder follows the prefix: zsh searches
# /usr/local/share/zsh/site-functions and, on Debian, /usr/share/zsh/vendor-completions.
declare -A zsh_dir=([usr/local]=share/zsh/site-functions [usr]=share/zsh/vendor-completions [opt/keldra]=share/zsh/site-functions)
for prefix in usr/local usr opt/keldra; do
  root=$tmp/$prefix-root
  DESTDIR=$root cmake --install "$BUILD_DIR" --prefix "/$prefix" >/dev/null
  got=$(cd "$root" && find . -type f | sed 's|^\./||' | sort)
  want=$(expected_files "$KELDRA" "$prefix" "${zsh_dir[$prefix]}")
  [ "$got" = "$want" ] || fail "installed files for /$prefix differ:$(diff <(echo "$want") <(echo "$got"))"
  modes=$(cd "$root" && find . -type f -printf '%m %p\n' | sort)
  while read -r mode path; do
    case $path in
      */bin/*) [ "$mode" = 755 ] || fail "$path has mode $mode" ;;
      *) [ "$mode" = 644 ] || fail "$path has mode $mode" ;;
    esac
  done <<<"$modes"
  "$root/$prefix/bin/keldra" --help >/dev/null || fail "installed keldra --help failed"
done
check_installed_tree "$KELDRA" "$tmp/usr/local-root" usr/local share/zsh/site-functions

# The shells search these folders as installed by Debian 12.
fpath=$(zsh -f -c 'print -l $fpath')
grep -qx /usr/share/zsh/vendor-completions <<<"$fpath" || fail "zsh does not search vendor-completions"
grep -qx /usr/local/share/zsh/site-functions <<<"$fpath" || fail "zsh does not search site-functions"
echo "install layout ok"
