#!/usr/bin/env python3
"""The schema check refuses what Kubernetes (or the Prometheus Operator, or KEDA) would refuse or
silently drop: each case takes one object of deploy/kubernetes/, breaks it in one way, and
expects tools/k8s-schemas/validate.mjs to name the fault. The objects as shipped must pass.

    k8s_schemas_test.py [--root DIR]
"""
import argparse
import copy
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import k8s_objects  # noqa: E402
from k8s_objects import STATE  # noqa: E402

DELETE = object()

# (case, kind of the object to break, path, new value or DELETE (or a rename "->NAME"), what
#  the validator must say; {field} stands for the path of the field the case leaves, as the
#  validator writes it)
CASES = [
    ("a misspelt container field", "Deployment",
     [STATE, "template", STATE, "containers", 0, "imagePullPolicy"], "->imagePulPolicy",
     "unknown field {field}"),
    ("a pod field one level too high", "Deployment",
     [STATE, "terminationGracePeriodSeconds"], 2760,
     "unknown field {field}"),
    ("a secretKeyRef's optional as a string", "Deployment",
     [STATE, "template", STATE, "containers", 0, "env", 2, "valueFrom", "secretKeyRef", "optional"],
     "true", "optional must be boolean"),
    ("a port as a string", "Deployment",
     [STATE, "template", STATE, "containers", 0, "ports", 0, "containerPort"], "8080",
     "containerPort must be integer"),
    ("no selector", "Deployment", [STATE, "selector"], DELETE, "must have required property selector"),
    ("a spread constraint without its key", "Deployment",
     [STATE, "template", STATE, "topologySpreadConstraints", 0, "topologyKey"], DELETE,
     "must have required property topologyKey"),
    ("an unknown field in the startup probe's httpGet", "Deployment",
     [STATE, "template", STATE, "containers", 0, "startupProbe", "httpGet", "paths"], ["/x"],
     "unknown field {field}"),
    ("the budget's eviction policy under metadata", "PodDisruptionBudget",
     ["metadata", "unhealthyPodEvictionPolicy"], "AlwaysAllow",
     "unknown field /metadata/unhealthyPodEvictionPolicy"),
    ("a ConfigMap value as a number", "ConfigMap", ["data", "HTTP_PORT"], 8080,
     "HTTP_PORT must be string"),
    ("a NetworkPolicy peer field misspelt", "NetworkPolicy",
     [STATE, "egress", 0, "to", 0, "namespaceSelectors"], {}, "unknown field {field}"),
    ("an HPA target beside its metric", "HorizontalPodAutoscaler",
     [STATE, "metrics", 0, "pods", "averageValue"], "800m",
     "unknown field {field}"),
    ("an HPA API version that does not exist", "HorizontalPodAutoscaler",
     ["apiVersion"], "autoscaling/v3", "no schema for apiVersion autoscaling/v3"),
    ("a KEDA trigger's field misspelt", "ScaledObject",
     [STATE, "triggers", 0, "metricsType"], "Value", "unknown field {field}"),
    ("a KEDA threshold as a number (trigger metadata holds strings)", "ScaledObject",
     [STATE, "triggers", 0, "metadata", "threshold"], 0.8, "threshold must be string"),
    ("a ScaledObject without its target", "ScaledObject", [STATE, "scaleTargetRef"], DELETE,
     "must have required property scaleTargetRef"),
    ("a PodMonitor endpoint field misspelt", "PodMonitor",
     [STATE, "podMetricsEndpoints", 0, "interval"], "->intervall",
     "unknown field {field}"),
]


def field_text(obj, path, value):
    """The path of the field a case leaves in obj, as "/a/b/0/c"."""
    keys = k8s_objects.resolve(obj, path)
    if isinstance(value, str) and value.startswith("->"):
        keys[-1] = value[2:]
    return "/" + "/".join(str(k) for k in keys)


def mutate(obj, path, value):
    path = k8s_objects.resolve(obj, path)
    parent = obj
    for p in path[:-1]:
        parent = parent[p]
    key = path[-1]
    if value is DELETE:
        del parent[key]
    elif isinstance(value, str) and value.startswith("->"):
        parent[value[2:]] = parent.pop(key)
    else:
        parent[key] = value


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    root = os.path.abspath(ap.parse_args().root)
    shipped = k8s_objects.objects([os.path.join(root, "deploy/kubernetes")])
    by_kind = {}
    for item in shipped:
        by_kind.setdefault(item["object"]["kind"], item["object"])
    items = [{"source": f"shipped:{i['source']}", "object": i["object"]} for i in shipped]
    failures = []
    wants = {}
    for n, (name, kind, path, value, want) in enumerate(CASES):
        if kind not in by_kind:
            failures.append(f"{name}: no {kind} in deploy/kubernetes")
            continue
        obj = copy.deepcopy(by_kind[kind])
        wants[n] = want.replace("{field}", field_text(obj, path, value))
        mutate(obj, path, value)
        items.append({"source": f"case{n}", "object": obj})
    r = subprocess.run(["node", os.path.join(root, "tools/k8s-schemas/validate.mjs")],
                       input=json.dumps(items), capture_output=True, text=True, timeout=120)
    if r.stderr:
        sys.stderr.write(r.stderr)
    lines = r.stdout.splitlines()
    for line in lines:
        if line.startswith("shipped:") and not line.endswith(": valid"):
            failures.append(f"the shipped object is refused: {line}")
    for n, (name, _, _, _, _) in enumerate(CASES):
        if n not in wants:
            continue
        want = wants[n]
        said = [l for l in lines if l.startswith(f"case{n} ")]
        if not any(want in l for l in said):
            failures.append(f"{name}: wanted '{want}', the validator said {said}")
    for f in failures:
        print(f"FAIL: {f}")
    passed = len(CASES) + len(shipped) - len(failures)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
