#!/usr/bin/env bash
# Builds every library the Windows x86-64 client links, static, into one
# prefix outside the repository, from Debian's source tarballs at the same
# versions as the Linux build's packages. Each dependency leaves a stamp
# named after its version: a second run with nothing new takes seconds.
#
# Usage: build-win-deps.sh            (QV_WIN_PREFIX, JOBS from the environment)
# Layout: $QV_WIN_PREFIX             libraries and headers
#         $QV_WIN_PREFIX/.stamps     one file per dependency and version
#         $QV_WIN_CACHE/src          the downloaded Debian source packages
#         $QV_WIN_CACHE/logs         one log per step, with its wall time
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
PREFIX=${QV_WIN_PREFIX:-/var/cache/quorvantis/win-deps}
CACHE=${QV_WIN_CACHE:-$(dirname "$PREFIX")}
SRC=$CACHE/src
LOGS=$CACHE/logs
STAMPS=$PREFIX/.stamps
HOST=x86_64-w64-mingw32
JOBS=${JOBS:-$(nproc)}
TOOLCHAIN=$ROOT/scripts/mingw-w64-x86_64.cmake
export QV_WIN_PREFIX=$PREFIX
export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig PKG_CONFIG_PATH=
mkdir -p "$PREFIX" "$SRC" "$LOGS" "$STAMPS"

# The cross toolchain, wine for running what it builds, and the tools the
# dependencies' builds need. Only what is missing is installed.
install_toolchain() {
  local packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    mingw-w64-x86-64-dev libz-mingw-w64-dev wine wine64 cmake ninja-build pkg-config make perl m4
    xz-utils dpkg-dev autoconf automake libtool bison libboost1.81-dev)
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}
install_toolchain

# Autotools and OpenSSL call $HOST-gcc; Debian's default for that name is the
# win32 thread model. Put the posix-model compilers first on PATH instead of
# changing the system's alternatives.
TOOLBIN=$CACHE/toolbin
mkdir -p "$TOOLBIN"
for t in gcc g++; do ln -sfn "/usr/bin/$HOST-$t-posix" "$TOOLBIN/$HOST-$t"; done
export PATH=$TOOLBIN:$PATH

# dependency -> Debian source package and the host package whose version the
# Linux build uses (the Windows build follows it).
declare -A SOURCE=(
  [openssl]=openssl [sodium]=libsodium [curl]=curl [fmt]=fmtlib [yaml]=yaml-cpp
  [gtest]=googletest [boost]=boost1.81 [gmp]=gmp [nettle]=nettle [gnutls]=gnutls28
  [ngtcp2]=ngtcp2 [brotli]=brotli)
declare -A HOSTPKG=(
  [openssl]=libssl-dev [sodium]=libsodium-dev [curl]=libcurl4-openssl-dev [fmt]=libfmt-dev
  [yaml]=libyaml-cpp-dev [gtest]=googletest [boost]=libboost1.81-dev [gmp]=libgmp-dev
  [nettle]=nettle-dev [gnutls]=libgnutls28-dev [ngtcp2]=libngtcp2-dev [brotli]=libbrotli-dev)
# Client libraries first, then the QUIC chain (gmp -> nettle -> gnutls -> ngtcp2).
ORDER=(openssl sodium curl fmt yaml gtest boost brotli gmp nettle gnutls ngtcp2)

version_of() {  # version_of DEP -> Debian version of the host's package
  local v
  v=$(dpkg-query -W -f='${source:Version}' "${HOSTPKG[$1]}" 2>/dev/null || true)
  if [ -z "$v" ]; then
    v=$(apt-cache policy "${HOSTPKG[$1]}" | awk '/Candidate:/ {print $2}')
  fi
  [ -n "$v" ] && [ "$v" != "(none)" ] || { echo "no version known for $1 (${HOSTPKG[$1]})" >&2; return 1; }
  echo "$v"
}

stamp_of() { echo "$STAMPS/$1-$(version_of "$1" | tr ':~' '_-')"; }

upstream() { local v=${1#*:}; echo "${v%-*}"; }   # 2:6.2.1+dfsg1-1.1 -> 6.2.1+dfsg1

# $SRC/DEP.tarball names the .orig tarball chosen for DEP's version.
tarball_of() { [ -s "$SRC/$1.tarball" ] && cat "$SRC/$1.tarball"; }

unpack() {  # unpack DEP -> fresh build tree in $BLD/DEP, cwd there
  rm -rf "${BLD:?}/$1"; mkdir -p "$BLD/$1"
  tar -xf "$(tarball_of "$1")" -C "$BLD/$1" --strip-components=1
  cd "$BLD/$1"
}

pick_version() {  # pick_version DEP -> source version to download
  # The host's exact revision first; the mirror keeps only some revisions,
  # so then one with the same upstream release (same .orig), then the newest.
  local want avail v
  want=$(version_of "$1")
  avail=$(apt-cache showsrc "${SOURCE[$1]}" | awk '/^Version:/ {print $2}' | sort -u)
  if grep -qxF "$want" <<<"$avail"; then echo "$want"; return; fi
  for v in $avail; do
    if [ "$(upstream "$v")" = "$(upstream "$want")" ]; then echo "$v"; return; fi
  done
  v=$(for a in $avail; do echo "$a"; done | sort -V | tail -n1)
  echo "warning: ${SOURCE[$1]} $want is not on the mirror; building $v" >&2
  echo "$v"
}

fetch_sources() {  # the .orig tarballs not yet in $SRC
  local need=() d
  for d in "$@"; do
    local t; t=$(tarball_of "$d" || true)
    [ -n "$t" ] && [ -e "$t" ] || need+=("$d")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  local list=/etc/apt/sources.list.d/quorvantis-win-src.sources
  local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$list" >/dev/null
  local rc=0
  ( set -e
    $sudo apt-get update -q
    cd "$SRC"
    for d in "${need[@]}"; do
      v=$(pick_version "$d")
      apt-get source --download-only -q "${SOURCE[$d]}=$v"
      ls "$SRC/${SOURCE[$d]}_$(upstream "$v")".orig.tar.* | head -n1 >"$SRC/$d.tarball"
    done ) || rc=$?
  $sudo rm -f "$list"
  $sudo apt-get update -q >/dev/null 2>&1 || true   # forget the source index again
  return $rc
}

# ------------------------------------------------------------------ builds
cmake_dep() {  # cmake_dep DEP [cmake args...]
  cmake -S "$BLD/$1" -B "$BLD/$1/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_CROSSCOMPILING_EMULATOR= "${@:2}"
  cmake --build "$BLD/$1/_build" -j"$JOBS"
  cmake --install "$BLD/$1/_build"
}

build_openssl() {
  unpack openssl
  # OPENSSLDIR is compiled in as a Windows path; the client does not rely on it.
  ./Configure mingw64 --cross-compile-prefix=$HOST- --prefix="$PREFIX" --libdir=lib \
    --openssldir='C:/ProgramData/quorvantis/ssl' no-shared no-tests
  make -j"$JOBS" build_libs
  make install_dev
}
build_sodium() {
  unpack sodium
  autoreconf -fi   # Debian's .orig is a git export without ./configure
  ./configure --host=$HOST --prefix="$PREFIX" --disable-shared --enable-static \
    --disable-dependency-tracking
  make -j"$JOBS"; make install
}
build_curl() {
  unpack curl
  # Only what the client's HTTP API calls use: plain HTTP(S) with cookies, a
  # proxy, Basic proxy authentication. Static libcrypto needs Windows
  # libraries that curl's configure does not add.
  ./configure --host=$HOST --prefix="$PREFIX" --disable-shared --enable-static \
    --disable-dependency-tracking --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp --disable-gopher \
    --disable-mqtt --disable-manual --without-libpsl --without-brotli --without-zstd \
    --without-nghttp2 --without-libidn2 --without-libssh2 --without-librtmp \
    --disable-ftp --disable-file --disable-smb --disable-ntlm --disable-ntlm-wb --disable-tls-srp \
    --disable-mime --disable-netrc --disable-alt-svc --disable-doh \
    --with-zlib=/usr/$HOST --with-openssl="$PREFIX" LIBS="-lws2_32 -lgdi32 -lcrypt32"
  make -j"$JOBS" -C lib
  make -C lib install; make -C include install; make install-pkgconfigDATA
}
build_fmt() { unpack fmt; cmake_dep fmt -DFMT_TEST=OFF -DFMT_DOC=OFF; }
# The inspector's br decoding; brotli installs its static libraries as
# lib*-static.a beside import libraries, which QvWindows.cmake picks.
build_brotli() { unpack brotli; cmake_dep brotli -DBROTLI_DISABLE_TESTS=ON; }
build_yaml() {
  unpack yaml
  cmake_dep yaml -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF
}
build_gtest() { unpack gtest; cmake_dep gtest -Dgtest_disable_pthreads=OFF; }
build_boost() {
  # Asio and Beast are header-only; JSON and URL are built so that
  # find_package(Boost COMPONENTS json url) works as on Linux.
  unpack boost
  # Debian's repacked .orig lacks the bison output of b2's grammar.
  (cd tools/build/src/engine && bison -y -d -o jamgram.cpp jamgram.y)
  ./bootstrap.sh --with-toolset=gcc --with-libraries=json,url
  echo "using gcc : mingw : $HOST-g++ ;" >user-config.jam
  ./b2 --user-config=user-config.jam toolset=gcc-mingw target-os=windows \
    address-model=64 architecture=x86 threadapi=win32 link=static runtime-link=static \
    variant=release --layout=system --with-json --with-url -j"$JOBS" -d0 \
    --prefix="$PREFIX" install
}
build_gmp() {
  unpack gmp
  # Debian's +dfsg tarball has no doc/ (GFDL); drop it from the build too.
  sed -i 's| doc/Makefile||' configure
  sed -i '/^SUBDIRS = /s/ doc$//' Makefile.in
  ./configure --host=$HOST --prefix="$PREFIX" --disable-shared --enable-static
  make -j"$JOBS"; make install
}
build_nettle() {
  unpack nettle
  ./configure --host=$HOST --prefix="$PREFIX" --libdir="$PREFIX/lib" --disable-shared \
    --enable-static --disable-documentation --disable-openssl \
    CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib"
  make -j"$JOBS"; make install
}
build_gnutls() {
  # GnuTLS serves only QUIC's TLS 1.3 handshake with certificates: no SRP,
  # PSK, anonymous or GOST key exchange, heartbeat or DTLS-SRTP.
  unpack gnutls
  ./configure --host=$HOST --prefix="$PREFIX" --disable-shared --enable-static \
    --with-included-libtasn1 --with-included-unistring --without-p11-kit --without-idn \
    --without-tpm --without-tpm2 --without-brotli --without-zstd --without-zlib \
    --disable-doc --disable-tests --disable-tools --disable-cxx --disable-guile \
    --disable-nls --disable-libdane --disable-dependency-tracking \
    --disable-srp-authentication --disable-psk-authentication --disable-anon-authentication \
    --disable-gost --disable-heartbeat-support --disable-dtls-srtp-support \
    --disable-manpages --disable-gtk-doc --disable-full-test-suite --disable-valgrind-tests \
    CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib"
  make -j"$JOBS"; make install
}
build_ngtcp2() {
  unpack ngtcp2
  cmake_dep ngtcp2 -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF -DENABLE_BORINGSSL=OFF \
    -DENABLE_PICOTLS=OFF -DENABLE_WOLFSSL=OFF -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON \
    -DBUILD_TESTING=OFF -DENABLE_LIB_ONLY=ON
}

# ------------------------------------------------------------------ driver
build_one() {  # build_one DEP: builds and stamps it, or prints the log's end
  local d=$1 t0 rc log=$LOGS/$1.log
  t0=$(date +%s)
  # errexit only holds in a subshell that is not itself tested by if or ||.
  set +e
  ( set -euo pipefail; "build_$d" ) >"$log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    echo "$d $(basename "$(tarball_of "$d")"): FAILED after $(($(date +%s) - t0)) s; end of $log:"
    tail -n 30 "$log"
    return 1
  fi
  rm -f "$STAMPS/$d"-*   # an older version's stamp
  basename "$(tarball_of "$d")" >"$(stamp_of "$d")"
  echo "$d $(basename "$(tarball_of "$d")"): $(($(date +%s) - t0)) s"
}

lane() {  # lane DEP...: builds those of DEP... still to do, in order
  local d
  for d in "$@"; do
    [[ " ${todo[*]} " == *" $d "* ]] || continue
    build_one "$d" || return 1
  done
}

# QV_WIN_DEPS names a subset to build (default: all).
read -r -a wanted <<<"${QV_WIN_DEPS:-${ORDER[*]}}"
todo=()
for d in "${wanted[@]}"; do [ -e "$(stamp_of "$d")" ] || todo+=("$d"); done
if [ ${#todo[@]} -eq 0 ]; then
  echo "Windows dependencies up to date in $PREFIX"
  exit 0
fi
echo "Windows dependencies to build into $PREFIX: ${todo[*]}"
fetch_sources "${todo[@]}"

BLD=$(mktemp -d "$CACHE/build.XXXXXX")
trap 'rm -rf "$BLD"' EXIT
# Two lanes side by side: much of each build is configure scripts and
# archiving, which leave a core idle; then the QUIC chain, which needs both.
t_all=$(date +%s)
lane openssl curl &
lane_a=$!
lane sodium fmt yaml gtest boost brotli &
lane_b=$!
failed=0
wait $lane_a || failed=1
wait $lane_b || failed=1
[ $failed -eq 0 ] || exit 1
lane gmp nettle gnutls ngtcp2
echo "Windows dependencies built in $(($(date +%s) - t_all)) s"
