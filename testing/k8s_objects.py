#!/usr/bin/env python3
"""Prints the Kubernetes objects of YAML files (or of every .yaml/.yml under a directory) as a
JSON list of {"source": "FILE#N", "object": {...}}, for tools/k8s-schemas/validate.mjs.
PyYAML reads YAML 1.1 as kubectl does (0440 is octal)."""
import json
import os
import sys

import yaml


# Fields every Kubernetes object (and a pod template) has beside its desired state.
COMMON_FIELDS = {"apiVersion", "kind", "metadata", "status"}

# In a path into an object, the field that holds the desired state of the object reached so far.
STATE = object()


def desired_field(obj):
    """The name of an object's desired-state field: its one field beside the common ones."""
    rest = [k for k in obj if k not in COMMON_FIELDS]
    if len(rest) != 1:
        raise SystemExit(f"k8s_objects: want one desired-state field beside "
                         f"{sorted(COMMON_FIELDS)}, got {sorted(rest)}")
    return rest[0]


def desired(obj):
    """The desired state of a Kubernetes object or pod template."""
    return obj[desired_field(obj)]


def resolve(obj, path):
    """path with each STATE replaced by the field it stands for in obj."""
    out, node = [], obj
    for p in path:
        key = desired_field(node) if p is STATE else p
        out.append(key)
        node = node[key] if isinstance(node, dict) and key in node else (
            node[key] if isinstance(node, list) and isinstance(key, int) else {})
    return out


def files(paths):
    for p in paths:
        if os.path.isdir(p):
            for d, _, names in sorted(os.walk(p)):
                for n in sorted(names):
                    if n.endswith((".yaml", ".yml")):
                        yield os.path.join(d, n)
        else:
            yield p


def objects(paths):
    out = []
    for f in files(paths):
        with open(f) as fh:
            for i, d in enumerate(yaml.safe_load_all(fh)):
                if d is not None:
                    out.append({"source": f"{f}#{i}", "object": d})
    return out


if __name__ == "__main__":
    json.dump(objects(sys.argv[1:]), sys.stdout)
