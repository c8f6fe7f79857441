#!/usr/bin/env bash
# A built Debian package: its control fields, its contents, its dependencies
# against what the program links, and, unpacked into a scratch root, a
# working program with its pages and completion.
#   check_deb.sh PACKAGE.deb BUILD_DIR SOURCE_DIR
set -euo pipefail
DEB=$(realpath "$1")
BUILD_DIR=$(cd "$2" && pwd)
SOURCE_DIR=$(cd "$3" && pwd)
source "$SOURCE_DIR/tests/packaging/common.sh"
KELDRA=$BUILD_DIR/cli/keldra

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/home"
unset KLDR_VERSION KELDRA_PROFILE KLDR_ENV KELDRA_API_KEY KLDR_DEBUG KLDR_VERBOSE KLDR_FEATURE_FLAGS

field() { dpkg-deb -f "$DEB" "$1"; }
expect_field() {
  local got
  got=$(field "$1")
  [ "$got" = "$2" ] || fail "$1 is '$got', want '$2'"
}

# ---- control
version_text=$(HOME=$tmp/home "$KELDRA" version)
expect_field Package keldra
# A pre-release ("0.0.3a503") must sort before its release: "0.0.3~a503".
expect_field Version "$(sed -E 's/^([0-9.]+)([a-z])/\1~\2/' <<<"$version_text")-1"
dpkg --compare-versions "$(field Version)" lt "$(sed -E 's/^([0-9.]+).*/\1/' <<<"$version_text")" ||
  fail "version $(field Version) does not sort before its release"
expect_field Architecture "$(dpkg --print-architecture)"
expect_field Section database
expect_field Priority optional
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"
# (Here-strings rather than pipes into head or grep -q throughout: with
# pipefail, a reader that stops early fails the pipeline.)
description=$(field Description)
synopsis=${description%%$'\n'*}
[ "$synopsis" = "command-line client of the Keldra data-lakehouse service" ] || fail "synopsis is '$synopsis'"
[ "$(wc -l <<<"$description")" -gt 3 ] || fail "no extended description"
[[ "$(field Installed-Size)" =~ ^[0-9]+$ ]] || fail "Installed-Size is '$(field Installed-Size)'"
# No maintainer scripts: installing runs nothing.
members=$(dpkg-deb --ctrl-tarfile "$DEB" | tar -t | { grep -vx './' || true; } | sort | tr '\n' ' ')
[ "$members" = "./control ./md5sums " ] || fail "control members: $members"

# ---- contents: the files, their owner and modes
listing=$(dpkg-deb -c "$DEB")
got=$(awk '$1 ~ /^-/ {print $6}' <<<"$listing" | sed 's|^\./||' | sort)
want=$({ expected_files "$KELDRA" usr share/zsh/vendor-completions; echo usr/share/doc/keldra/changelog.Debian.gz; } | sort)
[ "$got" = "$want" ] || fail "package files differ:$(diff <(echo "$want") <(echo "$got"))"
while read -r mode owner _ _ _ path; do
  [ "$owner" = root/root ] || fail "$path is owned by $owner"
  case $mode:$path in
    d*:*) [ "$mode" = drwxr-xr-x ] || fail "$path has mode $mode" ;;
    *:./usr/bin/*) [ "$mode" = -rwxr-xr-x ] || fail "$path has mode $mode" ;;
    *) [ "$mode" = -rw-r--r-- ] || fail "$path has mode $mode" ;;
  esac
done <<<"$listing"

root=$tmp/root
dpkg-deb -x "$DEB" "$root"
(cd "$root" && dpkg-deb --ctrl-tarfile "$DEB" | tar -xO ./md5sums | md5sum -c --quiet) || fail "md5sums do not match"
bin=$root/usr/bin/keldra
changelog=$(dpkg-parsechangelog -l "$root/usr/share/doc/keldra/changelog.Debian.gz" -S Version 2>&1) ||
  fail "changelog.Debian.gz does not parse: $changelog"
[ "$changelog" = "$(field Version)" ] || fail "changelog.Debian.gz is for $changelog, the package is $(field Version)"
sections=$(readelf -S "$bin")
if grep -q '\.debug_info' <<<"$sections"; then fail "the packaged program is not stripped"; fi

# ---- dependencies: every library the program links, OpenSSL among them (the
# system's, so that its security updates reach the program), and libcurl,
# which it opens when it first makes an HTTP request, come from packages in
# Depends.
depends=$(field Depends)
dep_names=" $(sed -E 's/\([^)]*\)//g; s/[,|]/ /g' <<<"$depends" | tr -s ' ') "
libraries=$(ldconfig -p)
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for soname in libssl.so.3 libcrypto.so.3; do
  grep -qx "$soname" <<<"$needed" || fail "the program does not link OpenSSL's $soname (it links: $(echo $needed))"
done
for soname in $needed; do
  path=$(awk -v s="$soname" '$1 == s && /x86-64|AArch64|64bit/ {print $NF; exit}' <<<"$libraries")
  [ -n "$path" ] || path=$(awk -v s="$soname" '$1 == s {print $NF; exit}' <<<"$libraries")
  [ -n "$path" ] || fail "$soname, which the program links, is not installed here"
  owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null || dpkg -S "$path")
  pkg=${owner%%:*}
  [[ "$dep_names" == *" $pkg "* ]] || fail "$soname comes from $pkg, which Depends ($depends) does not name"
done
if grep -q 'libcurl\.so\.4' "$bin"; then
  [[ "$dep_names" == *" libcurl4 "* ]] || fail "the program opens libcurl.so.4 but Depends ($depends) lacks libcurl4"
fi
# apt can install it here as it stands.
apt-get install -s -qq "$DEB" >"$tmp/apt.out" 2>&1 || fail "apt-get would not install it: $(cat "$tmp/apt.out")"

# ---- the unpacked program, its pages and completion
out=$(HOME=$tmp/home "$bin" --help) || fail "keldra --help from the package failed"
[ "$out" = "$(HOME=$tmp/home "$KELDRA" --help)" ] || fail "keldra --help from the package differs from the build's"
[ "$(HOME=$tmp/home "$bin" version)" = "$version_text" ] || fail "keldra version from the package differs"
check_installed_tree "$bin" "$root" usr share/zsh/vendor-completions
echo "package ok: $(basename "$DEB")"
