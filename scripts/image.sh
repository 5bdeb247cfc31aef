#!/usr/bin/env bash
# Builds the service's OCI image archive into OUTDIR, from Debian packages only and without any
# image registry: a minimal Debian 12 root file system made by mmdebstrap from Debian's archive
# (the Essential packages, no apt), into which the project's own .deb is installed with its
# dependencies (ffmpeg from Debian among them) and CA certificates, without recommends. The same
# .deb that scripts/package.sh builds goes in, so image and package cannot drift.
#
#   OUTDIR/record-converter_<version>_<arch>.oci.tar   the image (podman load -i ..., or
#                                                       skopeo copy oci-archive:...)
#   OUTDIR/record-converter_<version>_<arch>.deb       the package it holds
#   OUTDIR/image.json                                  digests and sizes
#
# The image runs /usr/bin/record_converter as the fixed user record-converter (uid and gid
# 10001) with no init in front of it: the service blocks its termination signals and waits for
# them, which works for process 1 too, and it reaps every ffmpeg it starts. Its settings come
# from the environment only; the image sets just WORKING_DIR (below the volume
# /var/lib/record-converter, which must be writable: a volume, emptyDir or tmpfs, as the root
# file system may be read-only) and LARQ_RECORD_CONVERTER_VERSION. No setting, and so no
# secret, is baked in.
#
# Usage: scripts/image.sh OUTDIR            (as root: mmdebstrap installs packages as root)
# Environment: RC_IMAGE_DEB (a built .deb to use instead of running scripts/package.sh),
#              RC_IMAGE_MIRROR (a Debian mirror URL or sources file; default deb.debian.org
#              with updates and security), RC_IMAGE_SOURCE (the source label; default the git
#              remote "origin"), RC_IMAGE_NAME (default localhost/record-converter), and those of
#              scripts/package.sh (RC_PACKAGE_BUILD_DIR, RC_JOBS).
set -euo pipefail
die() { echo "image: $*" >&2; exit 1; }
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: scripts/image.sh OUTDIR" >&2
  exit 2
fi
[ "$(id -u)" -eq 0 ] || die "must run as root (mmdebstrap installs the packages into the image's tree as root)"
for tool in mmdebstrap python3 dpkg-deb git; do
  command -v "$tool" >/dev/null || die "$tool not found (run scripts/install-deps.sh)"
done
mkdir -p "$1"
out=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."

NAME=record-converter
IMAGE_UID=10001
version=$(sed -n 's/^project(record_converter VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
[ -n "$version" ] || die "no VERSION in the project() line of CMakeLists.txt"
arch=$(dpkg --print-architecture)
case "$arch" in
  amd64 | arm64) ;;
  *) die "architecture $arch: only amd64 and arm64 images are made" ;;
esac
image_name=${RC_IMAGE_NAME:-localhost/$NAME}
revision=$(git rev-parse HEAD 2>/dev/null) || die "not a git checkout: the revision label needs one"
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  revision="$revision-dirty"
fi
source_url=${RC_IMAGE_SOURCE:-$(git config --get remote.origin.url 2>/dev/null || true)}
[ -n "$source_url" ] || source_url="file://$PWD"
# Reproducible: every time stamp in the tree, the layer and the configuration is the commit's.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH

if [ -n "${RC_IMAGE_DEB:-}" ]; then
  [ -f "$RC_IMAGE_DEB" ] || die "RC_IMAGE_DEB: no file $RC_IMAGE_DEB"
  deb=$out/${NAME}_${version}_${arch}.deb
  [ "$(cd "$(dirname "$RC_IMAGE_DEB")" && pwd)/$(basename "$RC_IMAGE_DEB")" = "$deb" ] ||
    cp "$RC_IMAGE_DEB" "$deb"
else
  # Reuses the package's Release tree: nothing is compiled when it is up to date.
  bash scripts/package.sh "$out" >&2
  deb=$out/${NAME}_${version}_${arch}.deb
fi
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
  die "$deb is version $(dpkg-deb -f "$deb" Version), the project's is $version"

work=$(mktemp -d "$out/.image.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
rootfs=$work/rootfs.tar
archive=$out/${NAME}_${version}_${arch}.oci.tar

# Files that a headless worker never opens: documentation, manual pages, translations, and the
# GPU and Intel Media SDK drivers (with the LLVM and Z3 libraries only the drivers link), which
# ffmpeg's libraries load only for hardware acceleration. The link check below proves that the
# service and ffmpeg find every library they link.
excludes=(
  'path-exclude=/usr/share/doc/*' 'path-include=/usr/share/doc/*/copyright'
  'path-exclude=/usr/share/man/*' 'path-exclude=/usr/share/info/*'
  'path-exclude=/usr/share/locale/*' 'path-exclude=/usr/share/lintian/*'
  'path-exclude=/usr/lib/*/dri/*' 'path-exclude=/usr/lib/*/libLLVM*' 'path-exclude=/usr/lib/*/libz3.so*'
  'path-exclude=/usr/lib/*/mfx/*' 'path-exclude=/usr/lib/*/libmfxhw*'
  'path-exclude=/usr/lib/*/vdpau/*'
)
dpkgopts=()
for e in "${excludes[@]}"; do dpkgopts+=(--dpkgopt="$e"); done

# The tree's last touches, run by mmdebstrap with the tree's path as $1.
customize=$(cat <<EOF
set -eu
r="\$1"
# The service's user; no login, no home.
echo '$NAME:x:$IMAGE_UID:$IMAGE_UID:record converter:/nonexistent:/usr/sbin/nologin' >>"\$r/etc/passwd"
echo '$NAME:x:$IMAGE_UID:' >>"\$r/etc/group"
echo '$NAME:!*:$(( SOURCE_DATE_EPOCH / 86400 ))::::::' >>"\$r/etc/shadow"
install -d -m 0700 -o $IMAGE_UID -g $IMAGE_UID "\$r/var/lib/$NAME"
# The package came in through a bind mount on an empty file at its own path, which stays.
# So do the directories made for it, up to the first that holds something else or belongs to
# the system.
rm -f "\$r$deb"
d='$(dirname "$deb")'
while [ "\$d" != / ]; do
  case "\$d" in /tmp | /var/tmp | /run | /home | /root | /srv | /opt | /mnt | /media) break ;; esac
  rmdir "\$r\$d" 2>/dev/null || break
  d=\$(dirname "\$d")
done
# The runtime provides these; the build host's copies must not travel.
rm -f "\$r/etc/resolv.conf" "\$r/etc/hostname"
: >"\$r/etc/machine-id"
rm -rf "\$r"/var/cache/ldconfig/aux-cache "\$r"/var/cache/fontconfig/* "\$r"/var/log/* \\
  "\$r"/usr/share/info/* "\$r"/usr/share/man/*
rm -f "\$r"/var/cache/debconf/*-old "\$r"/var/lib/dpkg/*-old
# Every library that the service and ffmpeg link is there, and ffmpeg has the codecs they use.
missing=\$(chroot "\$r" ldd /usr/bin/record_converter /usr/bin/ffmpeg | grep 'not found' || true)
[ -z "\$missing" ] || { echo "image: libraries missing in the image:" >&2; echo "\$missing" >&2; exit 1; }
encoders=\$(chroot "\$r" ffmpeg -hide_banner -encoders 2>/dev/null)
for codec in libx264 aac libmp3lame; do
  echo "\$encoders" | grep -q " \$codec " || { echo "image: ffmpeg lacks the encoder \$codec" >&2; exit 1; }
done
decoders=\$(chroot "\$r" ffmpeg -hide_banner -decoders 2>/dev/null)
echo "\$decoders" | grep -q ' libopus \| opus ' || { echo "image: ffmpeg lacks an Opus decoder" >&2; exit 1; }
EOF
)

# apt is not in the image: what mmdebstrap left of its configuration and state goes with it
# (--drop below), as mmdebstrap's own clean-up runs after the hook.
mirror=()
[ -z "${RC_IMAGE_MIRROR:-}" ] || mirror=("$RC_IMAGE_MIRROR")
echo "image: building the root file system (mmdebstrap, Debian 12)" >&2
start=$SECONDS
# Recommends are off (apt's setting for the resolver that mmdebstrap runs outside the tree); the
# merged-/usr hook stands in for usrmerge, which would pull in perl.
if ! mmdebstrap --mode=root --variant=essential --format=tar \
    --aptopt='APT::Install-Recommends "false"' --aptopt='APT::Install-Suggests "false"' \
    --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
    --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
    "${dpkgopts[@]}" \
    --include=ca-certificates --include="$deb" \
    --customize-hook="$customize" \
    bookworm "$rootfs" "${mirror[@]}" >"$work/mmdebstrap.log" 2>&1; then
  tail -n 30 "$work/mmdebstrap.log" >&2
  die "mmdebstrap failed"
fi
echo "image: root file system in $((SECONDS - start)) s" >&2

labels=$(python3 - "$version" "$source_url" "$revision" <<'PY'
import datetime, json, os, sys
version, source, revision = sys.argv[1:4]
created = datetime.datetime.fromtimestamp(int(os.environ["SOURCE_DATE_EPOCH"]),
                                          datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
print(json.dumps({
    "org.opencontainers.image.title": "record-converter",
    "org.opencontainers.image.description": "conversion worker of conference recordings",
    "org.opencontainers.image.version": version,
    "org.opencontainers.image.source": source,
    "org.opencontainers.image.revision": revision,
    "org.opencontainers.image.created": created,
    "org.opencontainers.image.base.name": "debian:bookworm (mmdebstrap, essential)",
}))
PY
)
cat >"$work/config.json" <<EOF
{
  "User": "$IMAGE_UID:$IMAGE_UID",
  "Env": [
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "WORKING_DIR=/var/lib/$NAME/records",
    "LARQ_RECORD_CONVERTER_VERSION=$version"
  ],
  "Entrypoint": ["/usr/bin/record_converter"],
  "WorkingDir": "/var/lib/$NAME",
  "Volumes": {"/var/lib/$NAME": {}},
  "ExposedPorts": {"8080/tcp": {}},
  "StopSignal": "SIGTERM",
  "Labels": $labels
}
EOF
python3 scripts/oci_archive.py --rootfs "$rootfs" --config "$work/config.json" \
  --ref "$image_name:$version" --architecture "$arch" \
  --drop etc/apt --drop var/lib/apt --drop var/cache/apt \
  --created-by "scripts/image.sh: mmdebstrap --variant=essential bookworm + $(basename "$deb")" \
  --out "$archive" >"$work/digests.json"
python3 - "$work/digests.json" "$out/image.json" "$image_name:$version" "$archive" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["ref"] = sys.argv[3]
d["archive"] = sys.argv[4]
json.dump(d, open(sys.argv[2], "w"), indent=2)
print(f"image: {d['ref']}: {d['rootfs_size'] / 2**20:.1f} MiB unpacked, "
      f"{d['layer_size'] / 2**20:.1f} MiB compressed", file=sys.stderr)
PY
echo "image: $archive ($((SECONDS - start)) s)" >&2
echo "$archive"
