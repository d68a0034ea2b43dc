#!/usr/bin/env bash
# Builds the libraries the Windows program links, statically, with the mingw-w64
# cross compiler, from Debian's own source packages. The result goes to a cache
# folder outside the source tree whose name carries every source version, the
# compiler's version and the recipe number below, so it is rebuilt only when
# one of them changes or the folder is missing. A step that failed is resumed
# from there on the next run.
#
# Usage: windows-deps.sh        prints the install prefix on stdout.
# HRM_WINDOWS_DEPS_CACHE overrides the cache folder (default
# ~/.cache/tessle-hrm); HRM_JOBS the number of build jobs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
jobs=${HRM_JOBS:-$(nproc)}
host=x86_64-w64-mingw32
cache=${HRM_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessle-hrm}
mkdir -p "$cache"

# Raise whenever a build step below changes what it produces.
recipe=2

# Source package names in build order.
packages=(libsecp256k1 libsodium openssl curl libarchive googletest icu nlohmann-json3 cpp-httplib)

log() { echo "windows-deps: $*" >&2; }

# A private apt state: only deb-src lines for the archive this machine uses,
# so the system's configuration and lists are left alone.
apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/parts"
mirror=${HRM_DEBIAN_MIRROR:-http://deb.debian.org/debian}
echo "deb-src $mirror bookworm main" > "$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
          -o "Dir::Etc::SourceParts=$apt_dir/parts"
          -o "Dir::State::Lists=$apt_dir/lists"
          -o "Dir::Cache=$apt_dir/cache"
          -o "Debug::NoLocking=1")
mkdir -p "$apt_dir/cache/archives/partial"

# The newest source version of a package in the private lists.
source_version() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' |
    sort -V | tail -1
}

versions=""
if ! versions=$(for p in "${packages[@]}"; do v=$(source_version "$p"); [ -n "$v" ] || exit 1; echo "$p=$v"; done); then
  log "updating the private source lists"
  apt-get "${apt_opts[@]}" update -q >&2
  versions=$(for p in "${packages[@]}"; do echo "$p=$(source_version "$p")"; done)
fi
if grep -q '=$' <<<"$versions"; then
  log "a source package is missing from the archive:"; echo "$versions" >&2; exit 1
fi

compiler=$($host-g++-posix -dumpfullversion)
key=$( { echo "$versions"; echo "gcc $compiler"; echo "recipe $recipe"; } | sha256sum | cut -c1-16)
prefix=$cache/windows-deps-$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work=$cache/work-$key
mkdir -p "$work" "$prefix/include" "$prefix/lib"
cd "$work"

export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
# Debian's mingw zlib lives in the cross sysroot, which the compiler searches.
toolchain=$work/toolchain.cmake
cat > "$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# Configure checks that run what they compile do so under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR $(dirname "$here")/cmake/wine-run.sh)
EOF

fetch() {  # fetch PACKAGE: unpacks the source with Debian's patches applied, prints its folder
  local p=$1 v
  v=$(sed -n "s/^$p=//p" <<<"$versions")
  rm -rf "src-$p"
  mkdir -p "src-$p"
  (cd "src-$p" && apt-get "${apt_opts[@]}" source -q "$p=$v" >"../$p-fetch.log" 2>&1) || {
    cat "$p-fetch.log" >&2; exit 1; }
  find "$work/src-$p" -mindepth 1 -maxdepth 1 -type d | head -1
}

timed() {  # timed NAME COMMAND...: runs the step with its output in a log, reports its time
  local name=$1 start=$SECONDS
  shift
  [ -f "$prefix/.done-$name" ] && return 0
  log "building $name"
  # Not in a condition, so that errexit holds inside the step.
  set +e
  (set -e; "$@") >"$work/$name.log" 2>&1
  local status=$?
  set -e
  if [ $status -ne 0 ]; then
    tail -40 "$work/$name.log" >&2
    log "$name failed (log: $work/$name.log)"
    exit 1
  fi
  log "$name built in $((SECONDS - start)) s"
  echo "$name $((SECONDS - start))" >> "$prefix/build-times.txt"
  touch "$prefix/.done-$name"
}

autotools() {  # autotools SRC CONFIGURE-ARGS...
  local src=$1
  shift
  cd "$src"
  [ -x configure ] || autoreconf -fi
  ./configure --host=$host --prefix="$prefix" --enable-static --disable-shared \
    --disable-dependency-tracking "$@"
  make -j "$jobs"
  make install
}

build_secp256k1() {
  autotools "$(fetch libsecp256k1)" --disable-tests --disable-exhaustive-tests \
    --disable-benchmark --with-asm=no
}

build_sodium() {
  autotools "$(fetch libsodium)"
}

build_openssl() {
  local src
  src=$(fetch openssl)
  cd "$src"
  # Only the crypto library is linked (hashes, random bytes); TLS on Windows
  # is the system's, through libcurl's Schannel backend.
  ./Configure mingw64 no-shared no-tests no-engine no-dso no-ui-console \
    no-legacy no-module no-comp --cross-compile-prefix= --prefix="$prefix" --libdir=lib
  # The crypto library and its headers alone, not the TLS library.
  make -j "$jobs" build_generated
  make -j "$jobs" libcrypto.a libcrypto.pc
  mkdir -p "$prefix/include/openssl" "$prefix/lib/pkgconfig"
  cp include/openssl/*.h "$prefix/include/openssl/"
  cp libcrypto.a "$prefix/lib/"
  cp libcrypto.pc "$prefix/lib/pkgconfig/"
}

build_curl() {
  local src
  src=$(fetch curl)
  cd "$src"
  # HTTP and HTTPS are the only protocols the program lets it speak.
  ./configure --host=$host --prefix="$prefix" --enable-static --disable-shared \
    --disable-dependency-tracking --with-schannel --without-openssl --without-gnutls \
    --without-libpsl --without-brotli --without-zstd --without-nghttp2 --without-libidn2 \
    --without-librtmp --without-libssh2 --with-zlib --disable-ldap --disable-ldaps \
    --disable-ftp --disable-file --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
    --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
    --disable-manual --disable-docs --enable-ipv6 --without-ca-bundle --without-ca-path
  # The library, its headers and its pkg-config file, not the curl program.
  make -j "$jobs" -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
}

build_archive() {
  local src
  src=$(fetch libarchive)
  rm -rf "$work/build-libarchive"
  cmake -S "$src" -B "$work/build-libarchive" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF \
    -DENABLE_CAT=OFF -DENABLE_OPENSSL=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_LZ4=OFF -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DENABLE_CNG=ON -DENABLE_ZLIB=ON -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF \
    -DZLIB_LIBRARY=/usr/$host/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$host/include

  # Only the static library is wanted, not the shared one (which the
  # project's install would build too), so it is installed by hand.
  cmake --build "$work/build-libarchive" -j "$jobs" --target archive_static
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$prefix/include/"
  cp "$work/build-libarchive/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a"
  cp "$work/build-libarchive/build/pkgconfig/libarchive.pc" "$prefix/lib/pkgconfig/"
}

build_googletest() {
  local src
  src=$(fetch googletest)
  rm -rf "$work/build-googletest"
  cmake -S "$src" -B "$work/build-googletest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -Dgtest_force_shared_crt=OFF -DBUILD_GMOCK=ON
  cmake --build "$work/build-googletest" -j "$jobs"
  cmake --install "$work/build-googletest"
}

# What the program asks ICU: language tags read and written, and the best
# of its languages for the user's (the locale matcher), all in its common
# library. Those need ICU's language data alone, not the 30 MB of locales,
# collations, converters and time zones the full data holds, nor the i18n
# library (formatting, collation), which is not built.
icu_data_items=(langInfo.res likelySubtags.res keyTypeData.res metadata.res)

build_icu() {
  local src
  src=$(fetch icu)/source
  # The cross build runs tools built for this machine to package the data:
  # only those two, and without optimisation, since all they do is copy a
  # hundred kilobytes.
  rm -rf "$work/icu-native" "$work/icu-cross" "$work/icu-data"
  mkdir -p "$work/icu-native" "$work/icu-cross" "$work/icu-data"
  (cd "$work/icu-native" && export CC=gcc CXX=g++ AR=ar RANLIB=ranlib &&
   "$src/configure" --disable-tests --disable-samples --disable-extras --disable-layoutex \
     --disable-icuio --enable-static --disable-shared CFLAGS=-O0 CXXFLAGS=-O0 &&
   mkdir -p lib bin &&
   for d in stubdata common tools/toolutil tools/icupkg tools/pkgdata; do make -j "$jobs" -C "$d"; done &&
   make config/icucross.mk config/icucross.inc)
  # The data archive cut down to the items above, in place of the full one.
  local archive icupkg=$work/icu-native/bin/icupkg
  archive=$(ls "$src"/data/in/icudt*l.dat)
  printf '%s\n' "${icu_data_items[@]}" > "$work/icu-data/items.txt"
  "$icupkg" -x "$work/icu-data/items.txt" -d "$work/icu-data" "$archive"
  "$icupkg" -tl -s "$work/icu-data" -a "$work/icu-data/items.txt" new "$work/icu-data/$(basename "$archive")"
  cp "$work/icu-data/$(basename "$archive")" "$archive"
  # The data is built into a static library (sicudt) so it is there without
  # a separate file beside the program.
  cd "$work/icu-cross"
  "$src/configure" --host=$host --prefix="$prefix" --with-cross-build="$work/icu-native" \
    --enable-static --disable-shared --disable-tests --disable-samples --disable-extras \
    --disable-layoutex --disable-icuio --with-data-packaging=static \
    CPPFLAGS="-DU_STATIC_IMPLEMENTATION"
  # The common library and the data, not ICU's own programs (which its
  # static mingw build cannot link).
  mkdir -p lib bin
  for d in stubdata common data; do make -j "$jobs" -C "$d"; done
  make -C common install
  cp lib/sicudt.a "$prefix/lib/libsicudt.a"
  # Without its data ICU quietly answers every question in English: a data
  # library without these items would go unnoticed until a user saw the
  # wrong language.
  local item
  for item in "${icu_data_items[@]}"; do
    if ! grep -a -q "/$item" "$prefix/lib/libsicudt.a"; then
      echo "the ICU data library lacks $item" >&2
      exit 1
    fi
  done
}

build_headers() {
  local src
  # nlohmann-json installs its single header and its CMake package.
  src=$(fetch nlohmann-json3)
  rm -rf "$work/build-json"
  cmake -S "$src" -B "$work/build-json" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DJSON_BuildTests=OFF -DJSON_Install=ON
  cmake --install "$work/build-json"
  # cpp-httplib's whole single header (Debian's binary package splits it in
  # two), with a pkg-config file as Debian's has.
  src=$(fetch cpp-httplib)
  cp "$src/httplib.h" "$prefix/include/"
  local version
  version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$src/httplib.h")
  mkdir -p "$prefix/lib/pkgconfig"
  printf 'prefix=%s\nincludedir=${prefix}/include\n\nName: cpp-httplib\nDescription: HTTP library\nVersion: %s\nCflags: -I${includedir}\nLibs: -lws2_32 -lcrypt32\n' \
    "$prefix" "$version" > "$prefix/lib/pkgconfig/cpp-httplib.pc"
}

for step in secp256k1 sodium openssl curl archive googletest icu headers; do
  timed "$step" "build_$step"
done

rm -rf "$work"
echo "$versions" > "$prefix/versions.txt"
touch "$prefix/.complete"
echo "$prefix"
