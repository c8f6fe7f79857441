#!/usr/bin/env bash
# Installs the Debian packages needed to build, test, package and benchmark
# keldra (zip is the benchmarks' yardstick for the snapshot archive, unzip
# checks it; file is what CPack finds the programs to work out the package's
# dependencies with; groff-base and man-db render the manual pages in the
# tests, and zsh and fish load the installed completion files there;
# libsqlite3-dev is the local service's storage, sqlite3 its import yardstick;
# libsnappy-dev compresses Parquet pages, alongside libdeflate, lz4 and zstd).
# With the argument `fuzz` it also installs clang 19 with its runtime
# libraries (libFuzzer and the sanitizers) for `make fuzz`: Debian 12's
# default clang 14 cannot compile libstdc++ 12's std::expected, and the
# ordinary build and tests need no clang at all.
# Idempotent and silent when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgrpc++-dev libgrpc-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  libcurl4-openssl-dev libyaml-cpp-dev nlohmann-json3-dev libssl-dev libdeflate-dev zlib1g-dev
  liblz4-dev libzstd-dev libsnappy-dev tzdata libsqlite3-dev sqlite3
  libcpp-httplib-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  hyperfine bash-completion python3 zip unzip
  file groff-base man-db zsh fish
)
for extra in "$@"; do
  case "$extra" in
    fuzz) packages+=(clang-19 libclang-rt-19-dev) ;;
    *) echo "install-deps: unknown extra '$extra' (known: fuzz)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
      echo "install-deps: missing packages (${missing[*]}) and not root; install them or run as root" >&2
      exit 1
    fi
  fi
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Arrow layer's tests cross-check against an independent implementation on Node.
"$(dirname "$0")/install-test-node.sh"
