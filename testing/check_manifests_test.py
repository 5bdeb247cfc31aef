#!/usr/bin/env python3
"""testing/check_manifests.py finds the faults a platform team would find: the manifests as
shipped pass, and each case breaks one thing in a copy of deploy/kubernetes/ and expects the
check's message for it.

    check_manifests_test.py [--root DIR]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from k8s_objects import STATE, resolve  # noqa: E402

DELETE = object()
C = [STATE, "template", STATE, "containers", 0]
POD = [STATE, "template", STATE]

# (case, file under deploy/kubernetes, kind, path, new value or DELETE, the check's message)
CASES = [
    ("replicas under the autoscaler", "record-converter.yaml", "Deployment", [STATE, "replicas"], 2,
     "Deployment: sets replicas under an autoscaler"),
    ("a selector without the instance", "record-converter.yaml", "Deployment",
     [STATE, "selector", "matchLabels", "app.kubernetes.io/instance"], DELETE,
     "the selector's labels are"),
    ("the version in the selector", "record-converter.yaml", "PodDisruptionBudget",
     [STATE, "selector", "matchLabels", "app.kubernetes.io/version"], "1.0.0",
     "PodDisruptionBudget: its selector"),
    ("a PodMonitor of another release", "monitoring/podmonitor.yaml", "PodMonitor",
     [STATE, "selector", "matchLabels", "app.kubernetes.io/instance"], "other",
     "PodMonitor: its selector"),
    ("a spread constraint over other pods", "record-converter.yaml", "Deployment",
     POD + ["topologySpreadConstraints", 1, "labelSelector", "matchLabels", "app.kubernetes.io/instance"],
     "other", "topologySpreadConstraints[1]: its selector"),
    ("an object without the version label", "autoscaling/hpa.yaml", "HorizontalPodAutoscaler",
     ["metadata", "labels", "app.kubernetes.io/version"], DELETE,
     "HorizontalPodAutoscaler record-converter: no label app.kubernetes.io/version"),
    ("an old version label", "record-converter.yaml", "ConfigMap",
     ["metadata", "labels", "app.kubernetes.io/version"], "0.9.0", "is not 1.0.0"),
    ("a mutable tag", "record-converter.yaml", "Deployment", C + ["image"],
     "registry.example.invalid/record-converter:1.0.0", "is not REPOSITORY:TAG@sha256:DIGEST"),
    ("a pinned image of another version", "record-converter.yaml", "Deployment", C + ["image"],
     "registry.example.invalid/record-converter:0.9.0@sha256:" + "0" * 64, "is not version 1.0.0"),
    ("Always pulling a digest", "record-converter.yaml", "Deployment", C + ["imagePullPolicy"],
     "Always", "imagePullPolicy Always"),
    ("a required Consul token while Consul is off", "record-converter.yaml", "Deployment",
     C + ["env", 2, "valueFrom", "secretKeyRef", "optional"], DELETE, "CONSUL_TOKEN: Consul is off"),
    ("an optional Consul token without its empty fallback", "record-converter.yaml", "ConfigMap",
     ["data", "CONSUL_TOKEN"], DELETE, "CONSUL_TOKEN: optional in the Secret but no empty fallback"),
    ("a Consul token in clear", "record-converter.yaml", "ConfigMap",
     ["data", "CONSUL_TOKEN"], "s3cr3t", "CONSUL_TOKEN is in the ConfigMap, in clear"),
    ("no startup probe", "record-converter.yaml", "Deployment", C + ["startupProbe"], DELETE,
     "startupProbe: no httpGet path"),
    ("a startup probe of 15 s", "record-converter.yaml", "Deployment",
     C + ["startupProbe", "failureThreshold"], 3, "startupProbe: allows under 60 s"),
    ("the budget without AlwaysAllow", "record-converter.yaml", "PodDisruptionBudget",
     [STATE, "unhealthyPodEvictionPolicy"], DELETE, "unhealthyPodEvictionPolicy is not AlwaysAllow"),
    ("no ephemeral-storage limit", "record-converter.yaml", "Deployment",
     C + ["resources", "limits", "ephemeral-storage"], DELETE,
     "ephemeral-storage request or limit missing"),
    ("an ephemeral-storage request below the working volume", "record-converter.yaml", "Deployment",
     C + ["resources", "requests", "ephemeral-storage"], "8Gi",
     "ephemeral-storage request 8Gi below the working volume's sizeLimit"),
    ("Burstable memory", "record-converter.yaml", "Deployment",
     C + ["resources", "requests", "memory"], "768Mi", "memory request is not its limit"),
    ("ffmpeg's bound above the container's limit", "record-converter.yaml", "ConfigMap",
     ["data", "CONVERT_MEMORY_MB"], "2560", "CONVERT_MEMORY_MB 2560 does not leave"),
    ("a grace period that ends with the drain", "record-converter.yaml", "Deployment",
     POD + ["terminationGracePeriodSeconds"], 2700, "terminationGracePeriodSeconds 2700"),
    ("a KEDA object scaling to zero", "autoscaling/keda-scaledobject.yaml", "ScaledObject",
     [STATE, "minReplicaCount"], 0, "ScaledObject: scales to 0 replicas"),
    ("an HPA of another Deployment", "autoscaling/hpa.yaml", "HorizontalPodAutoscaler",
     [STATE, "scaleTargetRef", "name"], "other", "HorizontalPodAutoscaler: scaleTargetRef"),
    ("a PodMonitor on another port", "monitoring/podmonitor.yaml", "PodMonitor",
     [STATE, "podMetricsEndpoints", 0, "port"], "metrics", "PodMonitor: port metrics"),
    ("a NetworkPolicy closing the HTTP port", "record-converter.yaml", "NetworkPolicy",
     [STATE, "ingress", 0, "ports", 0, "port"], 9999, "NetworkPolicy: no ingress to the HTTP port"),
    ("no NetworkPolicy", "record-converter.yaml", "NetworkPolicy", None, DELETE, "expected one NetworkPolicy"),
]
# Cases on the Prometheus configuration: (case, relabel target to drop, message)
SCRAPE_CASES = [
    ("a scrape job without the pod label", "pod", "does not set pod"),
    ("a scrape job without the namespace label", "namespace", "does not set namespace"),
]

IMAGE = {"User": "10001:10001", "Volumes": {"/var/lib/record-converter": {}},
         "Env": ["PATH=/usr/bin:/bin", "WORKING_DIR=/var/lib/record-converter/records",
                 "LARQ_RECORD_CONVERTER_VERSION=1.0.0"]}


def mutate(path_file, kind, path, value):
    with open(path_file) as f:
        docs = [d for d in yaml.safe_load_all(f) if d is not None]
    (target,) = [d for d in docs if d["kind"] == kind]
    if path is None:
        docs.remove(target)
    else:
        path = resolve(target, path)
        parent = target
        for p in path[:-1]:
            parent = parent[p]
        if value is DELETE:
            del parent[path[-1]]
        else:
            parent[path[-1]] = value
    with open(path_file, "w") as f:
        yaml.safe_dump_all(docs, f)


def run(root, manifests, prometheus, image):
    return subprocess.run([sys.executable, os.path.join(root, "testing/check_manifests.py"),
                           "--manifests", manifests, "--version", "1.0.0", "--image-config", image,
                           "--prometheus-config", prometheus],
                          capture_output=True, text=True, timeout=60)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    root = os.path.abspath(ap.parse_args().root)
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "image.json")
        with open(image, "w") as f:
            json.dump(IMAGE, f)
        shipped = os.path.join(root, "deploy/kubernetes")
        prom = os.path.join(root, "deploy/prometheus/prometheus.yaml")
        r = run(root, shipped, prom, image)
        if r.returncode != 0:
            failures.append(f"the shipped manifests fail: {r.stderr.strip()}")
        runs = 1
        for name, file, kind, path, value, want in CASES:
            copy = os.path.join(tmp, "m")
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(shipped, copy)
            mutate(os.path.join(copy, file), kind, path, value)
            r = run(root, copy, prom, image)
            runs += 1
            if r.returncode != 1 or want not in r.stderr:
                failures.append(f"{name}: exit {r.returncode}, wanted '{want}' in: {r.stderr.strip()}")
        for name, label, want in SCRAPE_CASES:
            with open(prom) as f:
                conf = yaml.safe_load(f)
            for job in conf["scrape_configs"]:
                job["relabel_configs"] = [c for c in job["relabel_configs"] if c.get("target_label") != label]
            p = os.path.join(tmp, "prometheus.yaml")
            with open(p, "w") as f:
                yaml.safe_dump(conf, f)
            r = run(root, shipped, p, image)
            runs += 1
            if r.returncode != 1 or want not in r.stderr:
                failures.append(f"{name}: exit {r.returncode}, wanted '{want}' in: {r.stderr.strip()}")
    for f in failures:
        print(f"FAIL: {f}")
    print(f"{runs - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
