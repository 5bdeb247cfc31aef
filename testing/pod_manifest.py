#!/usr/bin/env python3
"""Renders the Deployment's pod of a Kubernetes manifest for `podman kube play` against the local
stack (scripts/stack.sh), for the image test:

    pod_manifest.py --manifest deploy/kubernetes/record-converter.yaml --image IMAGE
                    --stack-env FILE --name POD --out DIR

FILE: the stack's settings (KEY=VALUE lines, as `scripts/stack.sh env` prints them). Writes in DIR:
  pod.yaml      the ConfigMap and a Pod made from the Deployment's template, as the manifest has
                them, except: the host's network, the local image (never pulled), the stack's
                addresses in the ConfigMap (the keys of STACK_KEYS), the HTTP port the stack chose
                (containerPort too: the probes name the port), and the grace period moved with the
                drain timeout (the manifest's margin between them kept);
  secret.json   the Secret's keys the pod refers to (secretKeyRef), base64 as in a Kubernetes
                Secret's data, for `podman secret create NAME secret.json`; its NAME is printed in
                summary.json;
  settings.env  the container's environment as the pod sees it (ConfigMap, then the Secret's
                values), for `podman run --env-file` under the same settings;
  summary.json  the pod's name and container, the Secret's name, the drain timeout and grace
                period, the container's user, its memory limit (bytes) and CPU limit (cores), its
                seccomp profile, the time the startup probe allows, and the Secrets of the
                optional secret volumes.
Everything else (security context, resources, probes, volumes) stays as the manifest has it.
"""
import argparse
import base64
import json
import os
import sys

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_manifests  # noqa: E402
import k8s_objects  # noqa: E402

# Where the stack is (addresses, storage, the organisation of its tasks) and the times the test
# waits on: these come from the stack's settings, everything else from the manifest.
STACK_KEYS = (
    "HTTP_HOST", "HTTP_PORT", "NET_INTERFACE_NAME",
    "VAZUREZA_GW_ADDRESSES", "VAZUREZA_GW_USE_TLS", "KMS_ADDRESSES", "EVENT_SERVICE_ADDRESSES",
    "S3_API_URL", "S3_BUCKET_NAME", "S3_USE_SSL", "S3_INSECURE_SKIP_VERIFY", "ORGANIZATION",
    "SCANNING_FOR_NEW_TASKS_TIME_SEC", "SHUTDOWN_DRAIN_TIMEOUT_SEC",
)


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            k, sep, v = line.partition("=")
            if not sep:
                raise SystemExit(f"pod_manifest: {path}: not KEY=VALUE: {line!r}")
            env[k] = v
    return env


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--stack-env", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    with open(args.manifest) as f:
        docs = [d for d in yaml.safe_load_all(f) if d]
    deps = [d for d in docs if d.get("kind") == "Deployment"]
    cms = [d for d in docs if d.get("kind") == "ConfigMap"]
    if len(deps) != 1 or len(cms) != 1:
        raise SystemExit(f"pod_manifest: {args.manifest}: want one Deployment and one ConfigMap")
    template = k8s_objects.desired(deps[0])["template"]
    cm = cms[0]
    pod_state = k8s_objects.desired(template)
    if len(pod_state.get("containers", [])) != 1:
        raise SystemExit("pod_manifest: the pod must have one container")
    c = pod_state["containers"][0]
    stack = read_env(args.stack_env)
    missing = [k for k in STACK_KEYS + ("S3_ACCESS_KEY", "S3_SECRET_KEY") if k not in stack]
    if missing:
        raise SystemExit(f"pod_manifest: the stack's settings lack {missing}")

    data = {k: str(v) for k, v in cm.get("data", {}).items()}
    unknown = [k for k in STACK_KEYS if k not in data]
    if unknown:
        # A key the manifest lost would otherwise be tested with the stack's value only.
        raise SystemExit(f"pod_manifest: the ConfigMap has no {unknown}")
    for k in STACK_KEYS:
        data[k] = stack[k]
    cm_out = {"apiVersion": "v1", "kind": "ConfigMap",
              "metadata": {"name": cm["metadata"]["name"], "labels": cm["metadata"].get("labels", {})},
              "data": data}

    # The Secret: every key a secretKeyRef names, from the stack where it has it; optional keys
    # the stack lacks stay out (as a Secret without them).
    secret_name = None
    secret = {}
    for e in c.get("env", []):
        ref = e.get("valueFrom", {}).get("secretKeyRef")
        if not ref:
            continue
        if secret_name not in (None, ref["name"]):
            raise SystemExit("pod_manifest: the container's env names more than one Secret")
        secret_name = ref["name"]
        value = stack.get(ref["key"])
        if value is None or (value == "" and ref.get("optional")):
            if not ref.get("optional"):
                raise SystemExit(f"pod_manifest: the stack has no {ref['key']} for the Secret")
            continue
        secret[ref["key"]] = base64.b64encode(value.encode()).decode()

    drain = int(data["SHUTDOWN_DRAIN_TIMEOUT_SEC"])
    margin = int(pod_state.get("terminationGracePeriodSeconds", 30)) - int(cm["data"]["SHUTDOWN_DRAIN_TIMEOUT_SEC"])
    if margin < 30:
        raise SystemExit(f"pod_manifest: the manifest leaves {margin} s between drain and grace")
    pod_state["terminationGracePeriodSeconds"] = drain + margin
    pod_state["hostNetwork"] = True
    c["image"] = args.image
    c["imagePullPolicy"] = "Never"
    # On the host's network a containerPort is only documentation to Kubernetes, but podman 4.3
    # takes it for a port mapping and refuses it there: the ports go, and the probes name the
    # stack's port by number, as the kubelet resolves a named one.
    named = {p.get("name"): p for p in c.pop("ports", [])}
    if "http" not in named:
        raise SystemExit("pod_manifest: the container has no port named http")
    for probe in ("startupProbe", "livenessProbe", "readinessProbe"):
        get = c.get(probe, {}).get("httpGet")
        if not get:
            raise SystemExit(f"pod_manifest: no httpGet {probe}")
        if get.get("port") not in ("http", named["http"]["containerPort"]):
            raise SystemExit(f"pod_manifest: {probe} does not probe the http port")
        get["port"] = int(data["HTTP_PORT"])
    pod = {"apiVersion": "v1", "kind": "Pod",
           "metadata": {"name": args.name, "labels": template["metadata"].get("labels", {}),
                        "annotations": template["metadata"].get("annotations", {})},
           k8s_objects.desired_field(template): pod_state}

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "pod.yaml"), "w") as f:
        yaml.safe_dump_all([cm_out, pod], f, sort_keys=False)
    with open(os.path.join(args.out, "secret.json"), "w") as f:
        json.dump(secret, f)
    os.chmod(os.path.join(args.out, "secret.json"), 0o600)
    env = dict(data)
    for e in c.get("env", []):
        ref = e.get("valueFrom", {}).get("secretKeyRef")
        if ref and ref["key"] in secret:
            env[e["name"]] = base64.b64decode(secret[ref["key"]]).decode()
        elif "value" in e:
            env[e["name"]] = str(e["value"])
    with open(os.path.join(args.out, "settings.env"), "w") as f:
        for k in sorted(env):
            if "\n" in env[k]:
                raise SystemExit(f"pod_manifest: {k} holds a newline")
            f.write(f"{k}={env[k]}\n")
    limits = c.get("resources", {}).get("limits", {})
    psc = pod_state.get("securityContext", {})
    summary = {"pod": args.name, "container": f"{args.name}-{c['name']}", "secret": secret_name,
               "drain": drain, "grace": pod_state["terminationGracePeriodSeconds"],
               "user": f"{psc.get('runAsUser')}:{psc.get('runAsGroup')}",
               "memory_limit": int(check_manifests.quantity(limits["memory"])),
               "memory_limit_text": limits["memory"],
               "cpu_limit": check_manifests.quantity(limits["cpu"]),
               "seccomp": psc.get("seccompProfile", {}).get("type"),
               "startup_seconds": c["startupProbe"].get("periodSeconds", 10) *
               c["startupProbe"].get("failureThreshold", 3),
               "optional_secret_volumes": sorted(
                   v["secret"]["secretName"] for v in pod_state.get("volumes", [])
                   if "secret" in v and v["secret"].get("optional"))}
    with open(os.path.join(args.out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
