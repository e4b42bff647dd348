#!/usr/bin/env bash
# Cross-builds calder.exe, calder-cli.exe and the platform-neutral test programs
# with MinGW-w64 and packs build-win/calder-VERSION-win64.zip and the installer
# build-win/calder-VERSION-setup.exe (NSIS) from the same folder.
#
# Signing: with CALDER_SIGN_PFX (a PKCS#12 file) and CALDER_SIGN_PASSWORD set,
# calder.exe and calder-cli.exe are signed before they are packed, and so are the
# installer and its uninstaller; CALDER_SIGN_TIMESTAMP names an RFC 3161
# time-stamp server. A signing that fails stops the build.
#
# The toolchain (OpenSSL, libpq, curl, libusb, GoogleTest, Qt base with Qt Sql and
# its PostgreSQL driver, and Qt SerialPort for Windows) is built once from Debian's
# source packages into a cache folder and reused: CALDER_WIN_CACHE (default
# ~/.cache/calder-win). CALDER_JOBS caps the parallel jobs (default: every core).
# Qt SerialPort's source comes from QTSERIALPORT_SRC (a folder with Qt SerialPort
# 6.4.2) when set; else from ../shared/third_party/qtserialport-v6.4.2.tar.gz (an
# export of the public qt/qtserialport repository at tag v6.4.2, for machines
# without network access; its SHA-256 is checked); else from a clone of that tag.
#
# Usage: scripts/build-windows.sh [--toolchain-only] [BUILD_DIR]   (default build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
TOOLCHAIN_ONLY=0
if [ "${1:-}" = "--toolchain-only" ]; then TOOLCHAIN_ONLY=1; shift; fi
BUILD=${1:-build-win}
CACHE=${CALDER_WIN_CACHE:-$HOME/.cache/calder-win}
JOBS=${CALDER_JOBS:-$(nproc)}
QT_VERSION=6.4.2
TRIPLE=x86_64-w64-mingw32
HOST_QT_CMAKE=/usr/lib/x86_64-linux-gnu/cmake

die() { echo "build-windows: $*" >&2; exit 1; }

# --- Debian packages -----------------------------------------------------------
bash scripts/install-deps.sh
WIN_PKGS=(mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
          dpkg-dev zip unzip perl python3 autoconf automake libtool make
          binutils-arm-none-eabi  # assembles the chip-side applets, as on Linux
          nsis icoutils osslsigncode)  # the installer, its icon, signing
missing=()
for p in "${WIN_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q </dev/null || true
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null \
    || die "could not install ${missing[*]}: check the package sources of apt."
fi
CC_W=$TRIPLE-gcc-posix
CXX_W=$TRIPLE-g++-posix
command -v "$CXX_W" >/dev/null || die "$CXX_W is missing: install g++-mingw-w64-x86-64-posix."
# Qt's host tools (moc, rcc, uic) must be the same version as the Qt built for Windows.
HOST_QT=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null || true)
case "$HOST_QT" in
  "$QT_VERSION"*) ;;
  *) die "the host Qt is '${HOST_QT:-missing}', not $QT_VERSION: install Debian's qt6-base-dev $QT_VERSION." ;;
esac

# Source packages need a deb-src entry; add one beside the binary sources when missing.
ensure_deb_src() {
  if apt-get indextargets 2>/dev/null | grep -q 'Identifier: Sources'; then return; fi
  local list=/etc/apt/sources.list.d/calder-deb-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$list" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' \
      | $SUDO tee /etc/apt/sources.list.d/calder-deb-src.list >/dev/null
  fi
  $SUDO apt-get update -q </dev/null || true
}

# --- the cache -------------------------------------------------------------------
mkdir -p "$CACHE" || die "cannot create the cache folder $CACHE: set CALDER_WIN_CACHE to a writable folder."
WORK=$CACHE/work
mkdir -p "$WORK"

cat >"$CACHE/toolchain.cmake.new" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC_W)
set(CMAKE_CXX_COMPILER $CXX_W)
set(CMAKE_RC_COMPILER $TRIPLE-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$TRIPLE $CACHE)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
mv "$CACHE/toolchain.cmake.new" "$CACHE/toolchain.cmake"
TOOLCHAIN=$CACHE/toolchain.cmake

# step NAME STAMP FUNCTION: runs FUNCTION PREFIX WORKDIR, which builds for the prefix
# $CACHE/NAME and installs under DESTDIR=WORKDIR/stage; only a finished install is
# moved into place. A cached NAME with another stamp is built again.
step() {
  local name=$1 stamp=$2 fn=$3 dest=$CACHE/$1
  if [ -f "$dest/.calder-stamp" ]; then
    if [ "$(cat "$dest/.calder-stamp")" = "$stamp" ]; then
      echo "== $name: cached ($stamp)"
      return
    fi
    echo "== $name: the cached one was built from '$(cat "$dest/.calder-stamp")'; it is built again"
    rm -rf "$dest"
  fi
  [ -e "$dest" ] && die "$dest is not a finished build of $name: remove it and run again."
  echo "== $name: building ($stamp)"
  rm -rf "$WORK/$name"
  mkdir -p "$WORK/$name"
  local log=$CACHE/$name.log t0=$SECONDS
  local rc=0
  set +e
  (set -e; export DESTDIR=$WORK/$name/stage; "$fn" "$dest" "$WORK/$name") >"$log" 2>&1
  rc=$?
  set -e
  [ "$rc" -ne 0 ] || [ -d "$WORK/$name/stage$dest" ] || { echo "nothing was installed" >>"$log"; rc=1; }
  if [ "$rc" -ne 0 ]; then
    tail -n 25 "$log" >&2
    die "building $name failed (the whole log is $log); nothing of it was kept."
  fi
  echo "$stamp" >"$WORK/$name/stage$dest/.calder-stamp"
  mv "$WORK/$name/stage$dest" "$dest"
  rm -rf "$WORK/$name"
  echo "== $name: built in $((SECONDS - t0)) s"
}

# Downloads the source package PKG once into $CACHE/sources/PKG (the newest version
# the mirror really serves) and prints its version.
source_version() {
  local pkg=$1 dir=$CACHE/sources/$1 dsc v
  dsc=$(ls "$dir"/*.dsc 2>/dev/null | head -n 1 || true)
  if [ -z "$dsc" ]; then
    rm -rf "$dir.partial"; mkdir -p "$dir.partial"
    for v in $(apt-cache showsrc "$pkg" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -Vr); do
      if (cd "$dir.partial" && apt-get source -q --download-only "$pkg=$v" </dev/null >/dev/null 2>&1); then
        rm -rf "$dir"; mv "$dir.partial" "$dir"; break
      fi
      rm -f "$dir.partial"/*
    done
    rm -rf "$dir.partial"
    dsc=$(ls "$dir"/*.dsc 2>/dev/null | head -n 1 || true)
    [ -n "$dsc" ] || return 0
  fi
  awk '/^Version:/ {print $2; exit}' "$dsc"
}
# Unpacks the downloaded source of PKG into DIR and prints the source folder.
fetch_source() {
  local pkg=$1 dir=$2
  dpkg-source -x "$(ls "$CACHE/sources/$pkg"/*.dsc | head -n 1)" "$dir/src" >&2
  echo "$dir/src"
}

# libpq, the PostgreSQL client library, comes from the server's source package.
PG_SOURCE=postgresql-15
ensure_deb_src
for p in openssl $PG_SOURCE curl libusb-1.0 qt6-base; do
  [ -n "$(source_version "$p")" ] || die "the source package $p cannot be downloaded: add a deb-src line for Debian bookworm and run 'apt-get update'."
done

build_openssl() {
  local dest=$1 src
  src=$(fetch_source openssl "$2")
  cd "$src"
  CC=gcc-posix ./Configure mingw64 --cross-compile-prefix=$TRIPLE- shared no-tests \
    no-legacy no-engine --prefix="$dest" --libdir=lib
  make -j"$JOBS" build_libs
  make install_dev install_runtime_libs DESTDIR="$DESTDIR"
}

# libpq alone: the client library and the headers a client builds against,
# with TLS from the toolchain's OpenSSL (sslmode, client certificates).
build_libpq() {
  local dest=$1 src
  src=$(fetch_source $PG_SOURCE "$2")
  cd "$src"
  ./configure --host=$TRIPLE CC=$CC_W --prefix="$dest" --with-ssl=openssl \
    --with-includes="$CACHE/openssl/include" --with-libraries="$CACHE/openssl/lib" \
    --without-readline --without-zlib --without-icu --without-llvm --without-gssapi \
    --without-ldap --without-perl --without-python --without-tcl --disable-nls
  make -C src/interfaces/libpq -j"$JOBS"
  make -C src/include install
  make -C src/interfaces/libpq install
}

build_libusb() {
  local dest=$1 src
  src=$(fetch_source libusb-1.0 "$2")
  cd "$src"
  [ -x configure ] || autoreconf -fi
  ./configure --host=$TRIPLE CC=$CC_W --prefix="$dest" --enable-shared --disable-static --disable-udev
  make -j"$JOBS"
  make install DESTDIR="$DESTDIR"
}

build_curl() {
  local dest=$1 src
  src=$(fetch_source curl "$2")
  cmake -S "$src" -B "$2/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dest" -DBUILD_SHARED_LIBS=ON \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$CACHE/openssl" -DCURL_USE_SCHANNEL=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=OFF \
    -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  cmake --build "$2/build" -j"$JOBS"
  cmake --install "$2/build"
}

build_googletest() {
  local dest=$1
  cmake -S /usr/src/googletest -B "$2/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dest" -Dgtest_disable_pthreads=OFF
  cmake --build "$2/build" -j"$JOBS"
  cmake --install "$2/build"
}

build_qtbase() {
  local dest=$1 src
  src=$(fetch_source qt6-base "$2")
  patch -d "$src" -p1 --forward <"$QTBASE_PATCH"
  cmake -S "$src" -B "$2/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dest" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=$HOST_QT_CMAKE \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF \
    -DFEATURE_system_zlib=OFF \
    -DFEATURE_sql=ON -DFEATURE_sql_psql=ON -DFEATURE_sql_sqlite=OFF -DFEATURE_sql_odbc=OFF \
    -DFEATURE_sql_mysql=OFF -DFEATURE_sql_db2=OFF -DFEATURE_sql_oci=OFF -DFEATURE_sql_ibase=OFF \
    -DPostgreSQL_INCLUDE_DIR="$CACHE/libpq/include" -DPostgreSQL_LIBRARY="$CACHE/libpq/lib/libpq.a"
  cmake --build "$2/build" -j"$JOBS"
  cmake --install "$2/build"
}

# Qt SerialPort's source, in this order; prints the folder and says which it used.
QTSERIALPORT_TARBALL=$ROOT/../shared/third_party/qtserialport-v$QT_VERSION.tar.gz
QTSERIALPORT_TARBALL_SHA256=1f0fe241a3fee76656246532e31ba1dd942bc99542e5c20493854fb03d85a60b
QTSERIALPORT_GIT=https://github.com/qt/qtserialport.git
qtserialport_source() {
  local work=$1 src sum version
  if [ -n "${QTSERIALPORT_SRC:-}" ]; then
    [ -f "$QTSERIALPORT_SRC/CMakeLists.txt" ] || die "QTSERIALPORT_SRC=$QTSERIALPORT_SRC holds no CMakeLists.txt."
    src=$QTSERIALPORT_SRC
    echo "== Qt SerialPort's source: $src (QTSERIALPORT_SRC)" >&2
  elif [ -f "$QTSERIALPORT_TARBALL" ]; then
    sum=$(sha256sum "$QTSERIALPORT_TARBALL" | cut -d' ' -f1)
    [ "$sum" = "$QTSERIALPORT_TARBALL_SHA256" ] \
      || die "$QTSERIALPORT_TARBALL has SHA-256 $sum, not $QTSERIALPORT_TARBALL_SHA256: it is not the export of tag v$QT_VERSION."
    mkdir -p "$work/src"
    tar -xzf "$QTSERIALPORT_TARBALL" -C "$work/src" || die "cannot unpack $QTSERIALPORT_TARBALL."
    src=$work/src/qtserialport-v$QT_VERSION
    echo "== Qt SerialPort's source: $QTSERIALPORT_TARBALL (SHA-256 checked)" >&2
  else
    command -v git >/dev/null || die "no source of Qt SerialPort: git is missing, QTSERIALPORT_SRC is not set and $QTSERIALPORT_TARBALL does not exist."
    git clone -q --depth 1 --branch "v$QT_VERSION" "$QTSERIALPORT_GIT" "$work/src" </dev/null >&2 \
      || die "cloning tag v$QT_VERSION of $QTSERIALPORT_GIT failed: set QTSERIALPORT_SRC to a folder holding it."
    src=$work/src
    echo "== Qt SerialPort's source: $QTSERIALPORT_GIT at tag v$QT_VERSION" >&2
  fi
  version=$(sed -n 's/.*QT_REPO_MODULE_VERSION "\([^"]*\)".*/\1/p' "$src/.cmake.conf" 2>/dev/null || true)
  [ "$version" = "$QT_VERSION" ] || die "$src holds Qt SerialPort '${version:-unknown}', not $QT_VERSION."
  echo "$src"
}

build_qtserialport() {
  local dest=$1 src=$QTSERIALPORT_SOURCE
  "$CACHE/qtbase/bin/qt-cmake" -S "$src" -B "$2/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$dest" -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=$HOST_QT_CMAKE \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
  cmake --build "$2/build" -j"$JOBS"
  cmake --install "$2/build"
}

step openssl "openssl $(source_version openssl)" build_openssl
LIBPQ_STAMP="libpq $(source_version $PG_SOURCE) openssl $(source_version openssl)"
step libpq "$LIBPQ_STAMP" build_libpq
step libusb "libusb $(source_version libusb-1.0)" build_libusb
step curl "curl $(source_version curl) openssl $(source_version openssl)" build_curl
step googletest "googletest $(dpkg-query -W -f='${Version}' googletest)" build_googletest
QTBASE_VERSION=$(source_version qt6-base)
case "$QTBASE_VERSION" in
  "$QT_VERSION"*) ;;
  *) die "apt offers qt6-base '$QTBASE_VERSION', not $QT_VERSION: point apt at Debian bookworm's sources." ;;
esac
# Qt Sql's PostgreSQL driver is built against the cached libpq.
QTBASE_PATCH=$ROOT/packaging/windows/qtbase-regexp-jit-stack.patch
step qtbase "qtbase $QTBASE_VERSION sql psql $LIBPQ_STAMP patch $(sha256sum "$QTBASE_PATCH" | cut -c1-12)" build_qtbase
SP_STAMP="qtserialport $QT_VERSION qtbase $QTBASE_VERSION"
QTSERIALPORT_SOURCE=
if [ "$(cat "$CACHE/qtserialport/.calder-stamp" 2>/dev/null)" != "$SP_STAMP" ]; then
  rm -rf "$CACHE/sources/qtserialport"
  QTSERIALPORT_SOURCE=$(qtserialport_source "$CACHE/sources/qtserialport")
fi
step qtserialport "$SP_STAMP" build_qtserialport

[ "$TOOLCHAIN_ONLY" = 1 ] && { echo "Toolchain ready in $CACHE."; exit 0; }

# --- the project ---------------------------------------------------------------
# CLI11 is header-only: the host's (Debian's libcli11-dev, from install-deps.sh) serves.
QT_PREFIX=$CACHE/qtbase
export PKG_CONFIG_LIBDIR=$CACHE/curl/lib/pkgconfig:$CACHE/libusb/lib/pkgconfig
export PKG_CONFIG_PATH=
export PKG_CONFIG_SYSROOT_DIR=
t0=$SECONDS
cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$QT_PREFIX/lib/cmake/Qt6/qt.toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$QT_PREFIX;$CACHE/qtserialport;$CACHE/googletest;$CACHE/openssl" \
  -DQT_ADDITIONAL_PACKAGES_PREFIX_PATH="$CACHE/qtserialport" \
  -DOPENSSL_ROOT_DIR="$CACHE/openssl" \
  -DCALDER_CLI11_INCLUDE_DIR=/usr/include \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$ROOT/scripts/wine-run.sh" >/dev/null \
  || die "configuring the Windows build in $BUILD failed (see the messages above)."
cmake --build "$BUILD" -j"$JOBS" || die "the Windows build in $BUILD failed (see the messages above)."
echo "== project built in $((SECONDS - t0)) s"

# --- the portable folder, its zip and the installer ----------------------------------
VERSION=$(sed -n 's/^project(Calder VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
NAME=calder-$VERSION-win64
STAGE=$BUILD/$NAME
SETUP=$BUILD/calder-$VERSION-setup.exe
# Nothing of an earlier run may pass for this one's when packing or signing stops.
rm -rf "$STAGE" "$BUILD/$NAME.zip" "$SETUP"
mkdir -p "$STAGE/platforms" "$STAGE/styles" "$STAGE/sqldrivers"
cp "$BUILD/app/calder.exe" "$BUILD/cli/calder-cli.exe" "$STAGE/"
cp "$QT_PREFIX/plugins/platforms/qwindows.dll" "$STAGE/platforms/"
# Qt Sql's PostgreSQL driver, for the shared record; it brings Qt6Sql.dll and libpq.dll.
cp "$QT_PREFIX/plugins/sqldrivers/qsqlpsql.dll" "$STAGE/sqldrivers/" \
  || die "Qt's PostgreSQL driver is not in $QT_PREFIX/plugins/sqldrivers: remove $QT_PREFIX and run again."
if [ -f "$QT_PREFIX/plugins/styles/qwindowsvistastyle.dll" ]; then
  cp "$QT_PREFIX/plugins/styles/qwindowsvistastyle.dll" "$STAGE/styles/"
fi

# Every DLL the programs and plugins import, found by their import tables: ours
# from the toolchain, the system's left to Windows.
GCC_DIR=$(dirname "$($CXX_W -print-libgcc-file-name)")
DLL_DIRS=("$QT_PREFIX/bin" "$CACHE/qtserialport/bin" "$CACHE/curl/bin" "$CACHE/openssl/bin"
          "$CACHE/libpq/bin" "$CACHE/libusb/bin" "$GCC_DIR" "/usr/$TRIPLE/lib")
# A Windows system library is one MinGW-w64 links against through an import
# library of its own name; Wine need not be installed for the build.
is_system_dll() {
  local name=${1,,}
  [[ "$name" == api-ms-win-* ]] && return 0
  [ -f "/usr/$TRIPLE/lib/lib${name%.dll}.a" ]
}
declare -A SEEN=()
collect_dlls() {
  local pe=$1 dll found
  for dll in $($TRIPLE-objdump -p "$pe" | awk '/DLL Name:/ {print $3}'); do
    [ -n "${SEEN[${dll,,}]:-}" ] && continue
    SEEN[${dll,,}]=1
    found=$(find "${DLL_DIRS[@]}" -maxdepth 1 -iname "$dll" -print -quit 2>/dev/null || true)
    if [ -n "$found" ]; then
      cp "$found" "$STAGE/"
      collect_dlls "$found"
    elif ! is_system_dll "$dll"; then
      die "$(basename "$pe") needs $dll, which is neither in the toolchain nor a Windows system library."
    fi
  done
}
for pe in "$STAGE"/*.exe "$STAGE"/platforms/*.dll "$STAGE"/styles/*.dll "$STAGE"/sqldrivers/*.dll; do
  [ -f "$pe" ] && collect_dlls "$pe"
done

# Our two programs are signed before the zip and the installer take them; the
# installer signs its uninstaller and is signed itself.
SIGN_COMMAND=
if [ -n "${CALDER_SIGN_PFX:-}" ]; then
  SIGN_COMMAND=$ROOT/packaging/windows/sign.sh
  for exe in calder.exe calder-cli.exe; do
    "$SIGN_COMMAND" "$STAGE/$exe" || die "the build stops: $exe could not be signed (see above)."
  done
  echo "== Signed with $CALDER_SIGN_PFX${CALDER_SIGN_TIMESTAMP:+, time-stamped by $CALDER_SIGN_TIMESTAMP}"
else
  echo "== Unsigned build: set CALDER_SIGN_PFX and CALDER_SIGN_PASSWORD to sign the programs and the installer."
fi

(cd "$BUILD" && zip -qr "$NAME.zip" "$NAME") || die "packing $BUILD/$NAME.zip failed."
t0=$SECONDS
SIGN_COMMAND=$SIGN_COMMAND bash packaging/windows/make-installer.sh "$STAGE" "$VERSION" "$SETUP" >/dev/null \
  || die "the installer $SETUP could not be built (see above)."
echo "== installer built in $((SECONDS - t0)) s"
echo "Windows programs in $STAGE, packed as $BUILD/$NAME.zip ($(du -k "$BUILD/$NAME.zip" | cut -f1) KiB)" \
  "and as the installer $SETUP ($(du -k "$SETUP" | cut -f1) KiB)."
