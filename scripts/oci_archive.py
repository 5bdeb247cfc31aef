#!/usr/bin/env python3
"""Writes a single-layer OCI image archive (an OCI image layout in a tar, as `podman load`,
`skopeo copy oci-archive:` and containerd's import read it) from a root file system tarball.

    oci_archive.py --rootfs ROOTFS.tar --config CONFIG.json --ref NAME:TAG --out IMAGE.tar

CONFIG.json holds the image configuration's "config" object (User, Env, Entrypoint, Labels, ...);
the layer's digests, "rootfs", "history", "created", "os" and "architecture" are filled in here.
--drop PATH (repeatable) leaves PATH and everything below it out of the layer. Times in the
layer are clamped to SOURCE_DATE_EPOCH, and every other part is derived from the inputs, so the
same tree gives the same archive.
"""
import argparse
import datetime
import gzip
import hashlib
import json
import os
import shutil
import sys
import tarfile
import tempfile

CHUNK = 1 << 20


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(CHUNK)
            if not b:
                return h.hexdigest()
            h.update(b)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rootfs", required=True)
    ap.add_argument("--config", required=True)
    ap.add_argument("--ref", required=True, help="image name with tag, e.g. localhost/x:1.0")
    ap.add_argument("--created-by", default="")
    ap.add_argument("--architecture", default="amd64")
    ap.add_argument("--drop", action="append", default=[])
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    created = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")
    with open(args.config) as f:
        config = json.load(f)

    work = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(args.out)))
    try:
        blobs = os.path.join(work, "blobs", "sha256")
        os.makedirs(blobs)

        # The layer's tar: members in the tree's order, extended headers (file capabilities and
        # other xattrs) kept, dropped paths left out, times clamped.
        drops = [d.strip("/") for d in args.drop]
        layer_tar = os.path.join(work, "layer.tar")
        with tarfile.open(args.rootfs, "r|*") as src, \
                tarfile.open(layer_tar, "w", format=tarfile.PAX_FORMAT) as dst:
            for m in src:
                name = m.name[2:] if m.name.startswith("./") else m.name.lstrip("/")
                if any(name == d or name.startswith(d + "/") for d in drops):
                    continue
                m.mtime = min(int(m.mtime), epoch) if epoch else int(m.mtime)
                for key in ("mtime", "atime", "ctime"):
                    m.pax_headers.pop(key, None)
                dst.addfile(m, src.extractfile(m) if m.isreg() else None)

        # The uncompressed tar's digest is the diff_id, the gzip's the blob digest.
        diff_id = sha256_file(layer_tar)
        layer_tmp = os.path.join(work, "layer.tar.gz")
        with open(layer_tar, "rb") as src, open(layer_tmp, "wb") as raw:
            with gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=6, mtime=0) as gz:
                shutil.copyfileobj(src, gz, CHUNK)
        layer_digest = sha256_file(layer_tmp)
        layer_size = os.path.getsize(layer_tmp)
        rootfs_size = os.path.getsize(layer_tar)
        os.remove(layer_tar)
        os.rename(layer_tmp, os.path.join(blobs, layer_digest))

        def put(obj):
            data = json.dumps(obj, sort_keys=True, separators=(",", ":")).encode()
            digest = hashlib.sha256(data).hexdigest()
            with open(os.path.join(blobs, digest), "wb") as f:
                f.write(data)
            return digest, len(data)

        image_config = {
            "created": created,
            "architecture": args.architecture,
            "os": "linux",
            "config": config,
            "rootfs": {"type": "layers", "diff_ids": ["sha256:" + diff_id]},
            "history": [{"created": created, "created_by": args.created_by}],
        }
        config_digest, config_size = put(image_config)
        manifest = {
            "schemaVersion": 2,
            "mediaType": "application/vnd.oci.image.manifest.v1+json",
            "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                       "digest": "sha256:" + config_digest, "size": config_size},
            "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                        "digest": "sha256:" + layer_digest, "size": layer_size}],
            "annotations": {k: v for k, v in config.get("Labels", {}).items()},
        }
        manifest_digest, manifest_size = put(manifest)
        index = {
            "schemaVersion": 2,
            "mediaType": "application/vnd.oci.image.index.v1+json",
            "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
                           "digest": "sha256:" + manifest_digest, "size": manifest_size,
                           "annotations": {"org.opencontainers.image.ref.name": args.ref}}],
        }
        with open(os.path.join(work, "index.json"), "w") as f:
            json.dump(index, f, sort_keys=True, separators=(",", ":"))
        with open(os.path.join(work, "oci-layout"), "w") as f:
            json.dump({"imageLayoutVersion": "1.0.0"}, f)

        tmp_out = args.out + ".tmp"
        with tarfile.open(tmp_out, "w", format=tarfile.PAX_FORMAT) as tar:
            def add(name):
                info = tar.gettarinfo(os.path.join(work, name), arcname=name)
                info.uid = info.gid = 0
                info.uname = info.gname = "root"
                info.mtime = epoch
                info.mode = 0o755 if info.isdir() else 0o644
                if info.isdir():
                    tar.addfile(info)
                else:
                    with open(os.path.join(work, name), "rb") as f:
                        tar.addfile(info, f)
            for name in ("oci-layout", "index.json", "blobs", "blobs/sha256"):
                add(name)
            for digest in sorted(os.listdir(blobs)):
                add("blobs/sha256/" + digest)
        os.rename(tmp_out, args.out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    json.dump({"manifest": "sha256:" + manifest_digest, "config": "sha256:" + config_digest,
               "layer": "sha256:" + layer_digest, "layer_size": layer_size,
               "rootfs_size": rootfs_size}, sys.stdout)
    print()


if __name__ == "__main__":
    main()
