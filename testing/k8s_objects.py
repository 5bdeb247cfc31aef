#!/usr/bin/env python3
"""Prints the Kubernetes objects of YAML files (or of every .yaml/.yml under a directory) as a
JSON list of {"source": "FILE#N", "object": {...}}, for tools/k8s-schemas/validate.mjs.
PyYAML reads YAML 1.1 as kubectl does (0440 is octal)."""
import json
import os
import sys

import yaml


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
