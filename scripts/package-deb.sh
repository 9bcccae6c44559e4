#!/usr/bin/env bash
# Builds the Debian package from the release build:
#   scripts/package-deb.sh [BUILD_DIR [OUT_DIR]]
# gives OUT_DIR/vembra-collector_<version>-<revision>_amd64.deb (default build/package). The
# Debian revision is 1 unless VEMBRA_DEB_REVISION says otherwise. File times inside the package
# are those of the packaging changelog's last entry, so the same sources give the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
out=${2:-$build/package}
revision=${VEMBRA_DEB_REVISION:-1}

if [ ! -f "$build/CMakeCache.txt" ]; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMBRA_WERROR=ON \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake --build "$build" -j "$(nproc)" --target vembra-collector vembra_package_docs

SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/debian/changelog -STimestamp)
export SOURCE_DATE_EPOCH
mkdir -p "$out"
out=$(cd "$out" && pwd)
(cd "$build" && cpack -G DEB -D CPACK_DEBIAN_PACKAGE_RELEASE="$revision" -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/vembra-collector_*-"$revision"_*.deb
