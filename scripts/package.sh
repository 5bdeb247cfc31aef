#!/usr/bin/env bash
# Builds the Debian package record-converter_<version>_<arch>.deb into OUTDIR: the service binary
# from a Release tree of its own, the hardened systemd unit, the settings file (a conffile) and
# the maintainer scripts of deploy/. The version is the CMake project's.
# Usage: scripts/package.sh OUTDIR
# Environment: RC_PACKAGE_BUILD_DIR (the Release tree, default build-package; configured by
#              scripts/release_tree.sh, so a tree that CI has built already is reused as it is),
#              RC_WERROR, RC_JOBS, RC_PACKAGE_MAINTAINER (the Maintainer field).
set -euo pipefail
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: scripts/package.sh OUTDIR" >&2
  exit 2
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."

name=record-converter
version=$(sed -n 's/^project(record_converter VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "package: no VERSION in the project() line of CMakeLists.txt" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
maintainer=${RC_PACKAGE_MAINTAINER:-Record converter team <dev@example.invalid>}
build=${RC_PACKAGE_BUILD_DIR:-build-package}
deb=$out/${name}_${version}_${arch}.deb

echo "package: building record_converter $version (Release, $build)"
bash scripts/release_tree.sh "$build"
cmake --build "$build" -j "${RC_JOBS:-$(nproc)}" --target record_converter >/dev/null

root=$(cd "$build" && pwd)/package-root
rm -rf "$root"
doc=$root/usr/share/doc/$name
install -d -m 0755 "$root/DEBIAN" "$root/usr/bin" "$root/lib/systemd/system" \
  "$root/etc/$name" "$doc" "$root/usr/share/man/man1" "$root/usr/share/lintian/overrides"
install -m 0755 "$build/cmd/record_converter/record_converter" "$root/usr/bin/record_converter"
strip --remove-section=.comment --remove-section=.note "$root/usr/bin/record_converter"
sed "s/@VERSION@/$version/g" deploy/record-converter.service >"$root/lib/systemd/system/$name.service"
chmod 0644 "$root/lib/systemd/system/$name.service"
# The settings hold storage keys and the Consul token: readable by root only (systemd reads
# the file before it drops privileges).
install -m 0640 deploy/record-converter.env "$root/etc/$name/$name.env"
gzip -9n <deploy/record_converter.1 >"$root/usr/share/man/man1/record_converter.1.gz"
install -m 0644 deploy/debian/copyright "$doc/copyright"
printf '%s: non-standard-file-perm 0640 != 0644 [etc/%s/%s.env]\n' "$name" "$name" "$name" \
  >"$root/usr/share/lintian/overrides/$name"
chmod 0644 "$root/usr/share/lintian/overrides/$name" "$root/usr/share/man/man1/record_converter.1.gz"

# A native package: its changelog is made from the version and the date of the last commit.
stamp=$(git log -1 --format=%ct 2>/dev/null || date +%s)
{
  printf '%s (%s) unstable; urgency=medium\n\n' "$name" "$version"
  printf '  * Release %s of the record converter service.\n\n' "$version"
  printf ' -- %s  %s\n' "$maintainer" "$(LC_ALL=C date -u -R -d "@$stamp")"
} | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"

# Depends: the libraries the binary links, as dpkg-shlibdeps names them, plus ffmpeg, which the
# service runs for every conversion.
shlibs=$(cd "$build" && mkdir -p shlibdeps/debian &&
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >shlibdeps/debian/control &&
  cd shlibdeps && dpkg-shlibdeps -O -e"$root/usr/bin/record_converter" 2>/dev/null)
shlibs=${shlibs#shlibs:Depends=}
if [ -z "$shlibs" ]; then
  echo "package: dpkg-shlibdeps found no library dependencies" >&2
  exit 1
fi

size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $shlibs, ffmpeg
Section: video
Priority: optional
Description: conversion worker of conference recordings
 A back-end service of the video-conferencing platform. It polls the platform's
 records service over gRPC for conversion tasks, downloads each raw recording
 from S3-compatible storage, decrypts it when it was stored encrypted, converts
 it with ffmpeg (MPEG-TS to MP4, WebM and Matroska to H.264/AAC MP4, Ogg audio
 to MP3), encrypts the result again when needed, uploads it and reports the
 task.
 .
 The package installs a hardened systemd unit, record-converter.service, that
 runs the service as a dynamic unprivileged user with the settings of
 /etc/record-converter/record-converter.env. The unit is not enabled on
 installation: fill in the settings, then enable and start it.
EOF
echo "/etc/$name/$name.env" >"$root/DEBIAN/conffiles"
for s in postinst prerm postrm; do
  install -m 0755 "deploy/debian/$s" "$root/DEBIAN/$s"
done
# Conffiles are left out: dpkg keeps their sums itself.
(cd "$root" && find . \( -path ./DEBIAN -o -path ./etc \) -prune -o -type f -printf '%P\0' |
  LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"

# Owned by root whoever builds it; the conffile keeps its 0640.
SOURCE_DATE_EPOCH=$stamp dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "package: $deb"
