#!/usr/bin/env python3
"""Checks the Kubernetes manifests against the image they run and against themselves, offline
(no cluster, no kubectl: Debian has none; the schemas are checked by tools/k8s-schemas). Prints,
as JSON, what the image test then checks against the running service: the probe paths and port,
the metrics path, the effective environment (Secret values replaced by placeholders) and the
working directory.

    check_manifests.py --manifests DIR|FILE [--image-config IMAGE_CONFIG.json] --version X.Y.Z
                       [--prometheus-config FILE]

DIR: every .yaml under it (deploy/kubernetes: the workload, the autoscalers, the PodMonitor).
IMAGE_CONFIG.json is the image configuration's "config" object (as in the OCI config blob);
without it the checks against the image are left out. FILE of --prometheus-config: a Prometheus
configuration whose scrape job must keep the labels namespace and pod.
Exit status 1 with one line per problem when a check fails.
"""
import argparse
import json
import os
import re
import sys

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import k8s_objects  # noqa: E402

SECRET_NAMES = ("S3_ACCESS_KEY", "S3_SECRET_KEY", "CONSUL_TOKEN")
# The labels every object carries; the selectors hold the first two (the version changes with
# each release, and a Deployment's selector cannot).
SELECTOR_LABELS = ("app.kubernetes.io/name", "app.kubernetes.io/instance")
LABELS = SELECTOR_LABELS + ("app.kubernetes.io/part-of", "app.kubernetes.io/version")
# What the container needs beside ffmpeg's bound: the service (about 40 MiB), downloads in
# flight (up to 16 MiB each) and the kernel's page cache of the working files.
MEMORY_RESERVE_MIB = 256

problems = []


def check(cond, message):
    if not cond:
        problems.append(message)
    return cond


desired = k8s_objects.desired


def quantity(q):
    """Kubernetes quantity to a float (cores or bytes)."""
    m = re.fullmatch(r"([0-9.]+)(m|Ki|Mi|Gi|Ti|k|M|G|T)?", str(q))
    if not m:
        raise ValueError(f"not a quantity: {q!r}")
    scale = {None: 1, "m": 1e-3, "k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12,
             "Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "Ti": 2**40}[m.group(2)]
    return float(m.group(1)) * scale


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--manifests", required=True)
    ap.add_argument("--image-config")
    ap.add_argument("--version", required=True)
    ap.add_argument("--prometheus-config")
    args = ap.parse_args()

    docs = [i["object"] for i in k8s_objects.objects([args.manifests])]
    image = None
    if args.image_config:
        with open(args.image_config) as f:
            image = json.load(f)

    by_kind = {}
    for d in docs:
        check(isinstance(d, dict) and "kind" in d and "apiVersion" in d and
              d.get("metadata", {}).get("name"), f"a document without kind, apiVersion or name: {d!r:.80}")
        by_kind.setdefault(d.get("kind"), []).append(d)
    for kind, api in (("Deployment", "apps/v1"), ("PodDisruptionBudget", "policy/v1"),
                      ("ConfigMap", "v1"), ("NetworkPolicy", "networking.k8s.io/v1"),
                      ("PodMonitor", "monitoring.coreos.com/v1")):
        if not check(len(by_kind.get(kind, [])) == 1, f"expected one {kind}"):
            continue
        check(by_kind[kind][0]["apiVersion"] == api, f"{kind}: apiVersion is not {api}")
    if problems:
        return finish(None)
    dep = by_kind["Deployment"][0]
    pdb = by_kind["PodDisruptionBudget"][0]
    cm = by_kind["ConfigMap"][0]
    deployment = desired(dep)
    pod = desired(deployment["template"])
    labels = deployment["template"]["metadata"].get("labels", {})
    selector = deployment["selector"].get("matchLabels", {})
    check(selector and all(labels.get(k) == v for k, v in selector.items()),
          "Deployment: the selector does not match the pod template's labels")
    budget = desired(pdb)
    check(budget.get("selector", {}).get("matchLabels") == selector,
          "PodDisruptionBudget: its selector is not the Deployment's")
    check(("maxUnavailable" in budget) != ("minAvailable" in budget),
          "PodDisruptionBudget: exactly one of maxUnavailable and minAvailable")
    # Readiness follows S3: with the default policy an outage would block every node drain.
    check(budget.get("unhealthyPodEvictionPolicy") == "AlwaysAllow",
          "PodDisruptionBudget: unhealthyPodEvictionPolicy is not AlwaysAllow")

    # Labels: every object names the release and the version; the selectors hold name and
    # instance (so that two releases do not select each other's pods), never the version.
    check(sorted(selector) == sorted(SELECTOR_LABELS),
          f"Deployment: the selector's labels are {sorted(selector)}, not {list(SELECTOR_LABELS)}")
    for d in docs + [deployment["template"]]:
        what = f"{d.get('kind', 'the pod template')} {d.get('metadata', {}).get('name', '')}".strip()
        have = d.get("metadata", {}).get("labels", {})
        for k in LABELS:
            check(k in have, f"{what}: no label {k}")
        check(have.get("app.kubernetes.io/version", args.version) == args.version,
              f"{what}: label app.kubernetes.io/version {have.get('app.kubernetes.io/version')} "
              f"is not {args.version}")
        check(all(have.get(k) == selector.get(k) for k in SELECTOR_LABELS),
              f"{what}: its name and instance labels are not the Deployment's")
    selectors = {"PodDisruptionBudget": budget.get("selector", {}).get("matchLabels"),
                 "NetworkPolicy": desired(by_kind["NetworkPolicy"][0]).get("podSelector", {}).get("matchLabels"),
                 "PodMonitor": desired(by_kind["PodMonitor"][0]).get("selector", {}).get("matchLabels")}
    for i, t in enumerate(pod.get("topologySpreadConstraints", [])):
        selectors[f"topologySpreadConstraints[{i}]"] = t.get("labelSelector", {}).get("matchLabels")
    for what, sel in selectors.items():
        check(sel == selector, f"{what}: its selector {sel} is not the Deployment's {selector}")

    # The autoscalers: each targets the Deployment, never scales to 0 (only a running pod sees
    # the queue); under one, the Deployment sets no replicas (an apply would reset the count).
    scalers = by_kind.get("HorizontalPodAutoscaler", []) + by_kind.get("ScaledObject", [])
    check(scalers, "no autoscaler (HorizontalPodAutoscaler or ScaledObject)")
    for a in scalers:
        state = desired(a)
        ref = state.get("scaleTargetRef", {})
        check(ref.get("name") == dep["metadata"]["name"] and ref.get("kind", "Deployment") == "Deployment",
              f"{a['kind']}: scaleTargetRef {ref} is not the Deployment")
        low = state.get("minReplicas", state.get("minReplicaCount", 1 if a["kind"] == "HorizontalPodAutoscaler" else 0))
        check(isinstance(low, int) and low >= 1, f"{a['kind']}: scales to {low} replicas; at least 1")
    check("replicas" not in deployment, "Deployment: sets replicas under an autoscaler")

    containers = pod.get("containers", [])
    if not check(len(containers) == 1, "Deployment: expected one container"):
        return finish(None)
    c = containers[0]

    # The image: pinned by digest, its tag the version; the pod runs as the image's own user.
    m = re.fullmatch(r"([^@]+):([^:@/]+)@sha256:([0-9a-f]{64})", c["image"])
    if check(m, f"container image {c['image']} is not REPOSITORY:TAG@sha256:DIGEST"):
        check(m.group(2) == args.version, f"container image {c['image']} is not version {args.version}")
    check(c.get("imagePullPolicy") in ("IfNotPresent", None) or not m,
          f"imagePullPolicy {c.get('imagePullPolicy')}: a digest names one image, IfNotPresent")
    if image is None:
        image = {"User": "", "Env": [], "Volumes": {}}
    user = str(image.get("User", ""))
    m = re.fullmatch(r"(\d+):(\d+)", user)
    if args.image_config and check(m, f"the image's User {user!r} is not a numeric uid:gid"):
        uid, gid = int(m.group(1)), int(m.group(2))
        check(uid != 0, "the image runs as root")
        psc = pod.get("securityContext", {})
        check(psc.get("runAsUser") == uid, f"runAsUser {psc.get('runAsUser')} is not the image's uid {uid}")
        check(psc.get("runAsGroup") == gid, f"runAsGroup {psc.get('runAsGroup')} is not the image's gid {gid}")
    psc = pod.get("securityContext", {})
    check(psc.get("runAsNonRoot") is True, "runAsNonRoot is not true")
    check(psc.get("seccompProfile", {}).get("type") == "RuntimeDefault",
          "the pod's seccomp profile is not RuntimeDefault")
    csc = c.get("securityContext", {})
    check(csc.get("readOnlyRootFilesystem") is True, "readOnlyRootFilesystem is not true")
    check(csc.get("allowPrivilegeEscalation") is False, "allowPrivilegeEscalation is not false")
    check(csc.get("privileged") in (None, False), "the container is privileged")
    check(csc.get("capabilities", {}).get("drop") == ["ALL"] and not csc.get("capabilities", {}).get("add"),
          "capabilities: not all dropped, or some added")

    # The environment the service will see: image, then ConfigMap, then the container's env.
    env = {}
    for item in image.get("Env", []):
        k, _, v = item.partition("=")
        env[k] = v
    for src in c.get("envFrom", []):
        ref = src.get("configMapRef", {}).get("name")
        if check(ref == cm["metadata"]["name"], f"envFrom names an unknown ConfigMap {ref}"):
            for k, v in cm.get("data", {}).items():
                check(isinstance(v, str), f"ConfigMap {k}: value is not a string")
                env[k] = str(v)
    secret_refs = {}
    for e in c.get("env", []):
        if "valueFrom" in e:
            ref = e["valueFrom"].get("secretKeyRef")
            if check(ref, f"env {e['name']}: only secretKeyRef is expected"):
                secret_refs[e["name"]] = ref
                env[e["name"]] = f"placeholder-{e['name'].lower()}"
        else:
            env[e["name"]] = str(e.get("value", ""))
    cm_data = cm.get("data", {})
    for name in SECRET_NAMES:
        check(name in secret_refs, f"{name} does not come from a Secret")
        optional = secret_refs.get(name, {}).get("optional") is True
        # An optional key that the Secret lacks leaves the variable as envFrom set it: only an
        # empty fallback may be in the ConfigMap, never a value.
        check(name not in cm_data or (optional and cm_data[name] == ""),
              f"{name} is in the ConfigMap, in clear")
        check(not optional or cm_data.get(name) == "",
              f"{name}: optional in the Secret but no empty fallback in the ConfigMap (without the "
              f"key the variable is unset, and the service refuses to start without it)")
        check(not any(i.startswith(name + "=") for i in image.get("Env", [])),
              f"{name} is baked into the image")
    if env.get("CONSUL_ENABLED") == "false" and "CONSUL_TOKEN" in secret_refs:
        check(secret_refs["CONSUL_TOKEN"].get("optional") is True,
              "CONSUL_TOKEN: Consul is off, but the Secret must hold the key (optional: true)")

    # Ports, probes, scraping.
    http_port = env.get("HTTP_PORT", "")
    check(http_port.isdigit(), f"HTTP_PORT {http_port!r} is not a port")
    ports = {p.get("name"): p["containerPort"] for p in c.get("ports", [])}
    check(str(ports.get("http")) == http_port, f"containerPort http {ports.get('http')} is not HTTP_PORT {http_port}")

    def probe(name):
        p = c.get(name, {}).get("httpGet")
        if not check(p and p.get("path"), f"{name}: no httpGet path"):
            return None
        port = p.get("port")
        port = ports.get(port, port)
        check(str(port) == http_port, f"{name}: port {port} is not HTTP_PORT {http_port}")
        return p["path"]

    liveness = probe("livenessProbe")
    readiness = probe("readinessProbe")
    startup = probe("startupProbe")
    check(startup == liveness, f"startupProbe path {startup} is not the liveness path {liveness}")
    sp = c.get("startupProbe", {})
    check(sp.get("periodSeconds", 10) * sp.get("failureThreshold", 3) >= 60,
          "startupProbe: allows under 60 s for the start (the storage check alone may take 30 s)")
    check(readiness == "/api/v1/ready", f"readinessProbe path {readiness} is not /api/v1/ready")
    check(liveness != readiness, "liveness and readiness probe the same path")
    ann = deployment["template"]["metadata"].get("annotations", {})
    check(ann.get("prometheus.io/scrape") == "true", "no prometheus.io/scrape annotation")
    check(str(ann.get("prometheus.io/port")) == http_port, "prometheus.io/port is not HTTP_PORT")
    metrics = ann.get("prometheus.io/path", "/metrics")
    for e in desired(by_kind["PodMonitor"][0]).get("podMetricsEndpoints", []):
        check(e.get("port") in ports and str(ports[e.get("port")]) == http_port,
              f"PodMonitor: port {e.get('port')} is not the container's HTTP port")
        check(e.get("path", "/metrics") == metrics, f"PodMonitor: path {e.get('path')} is not {metrics}")
    np_ports = [p.get("port") for r in desired(by_kind["NetworkPolicy"][0]).get("ingress", [])
                for p in r.get("ports", [])]
    check(any(p == "http" or str(p) == http_port for p in np_ports),
          f"NetworkPolicy: no ingress to the HTTP port (ports {np_ports})")
    if args.prometheus_config:
        check_scrape_config(args.prometheus_config)

    # Stopping: the grace period leaves the drain room to end.
    drain = env.get("SHUTDOWN_DRAIN_TIMEOUT_SEC", "0")
    grace = pod.get("terminationGracePeriodSeconds", 30)
    if check(drain.isdigit(), f"SHUTDOWN_DRAIN_TIMEOUT_SEC {drain!r} is not a number"):
        check(int(drain) > 0, "SHUTDOWN_DRAIN_TIMEOUT_SEC is 0: no drain")
        check(isinstance(grace, int) and grace >= int(drain) + 30,
              f"terminationGracePeriodSeconds {grace} does not leave 30 s above "
              f"SHUTDOWN_DRAIN_TIMEOUT_SEC {drain} for the stop after the drain")

    # Resources: both sides for CPU, memory and ephemeral storage, requests within limits; CPU
    # and memory requested as limited (QoS Guaranteed, as the manifest's comment decides).
    res = c.get("resources", {})
    for r in ("cpu", "memory"):
        check(res.get("requests", {}).get(r) == res.get("limits", {}).get(r),
              f"resources: {r} request is not its limit (QoS Guaranteed)")
    try:
        mem_limit = quantity(res.get("limits", {}).get("memory", "0"))
        conv = env.get("CONVERT_MEMORY_MB", "2048")
        check(conv.isdigit() and 0 < int(conv) * 2**20 <= mem_limit - MEMORY_RESERVE_MIB * 2**20,
              f"CONVERT_MEMORY_MB {conv} does not leave {MEMORY_RESERVE_MIB} MiB of the memory limit "
              f"{res.get('limits', {}).get('memory')} to the service")
    except ValueError as e:
        check(False, f"resources: {e}")
    for r in ("cpu", "memory", "ephemeral-storage"):
        req, lim = res.get("requests", {}).get(r), res.get("limits", {}).get(r)
        if check(req is not None and lim is not None, f"resources: {r} request or limit missing"):
            try:
                check(quantity(req) <= quantity(lim), f"resources: {r} request {req} above its limit {lim}")
            except ValueError as e:
                check(False, f"resources: {e}")

    # The working directory lies on a size-limited emptyDir, which the image declares a volume.
    volumes = {v["name"]: v for v in pod.get("volumes", [])}
    working_dir = env.get("WORKING_DIR", "" if args.image_config else "/var/lib/record-converter/records")
    check(os.path.isabs(working_dir), f"WORKING_DIR {working_dir!r} is not absolute")
    mounted = None
    for vm in c.get("volumeMounts", []):
        if working_dir.startswith(vm["mountPath"].rstrip("/") + "/"):
            mounted = vm
    if check(mounted, f"WORKING_DIR {working_dir} is on no volume (the root file system is read-only)"):
        v = volumes.get(mounted["name"], {})
        check("emptyDir" in v and v["emptyDir"].get("sizeLimit"),
              f"the volume of WORKING_DIR is not an emptyDir with a sizeLimit: {v}")
        check(not args.image_config or mounted["mountPath"] in image.get("Volumes", {}),
              f"the image does not declare {mounted['mountPath']} a volume")
        check(not mounted.get("readOnly"), "the volume of WORKING_DIR is mounted read-only")
        size = v.get("emptyDir", {}).get("sizeLimit")
        for side in ("requests", "limits"):
            eph = res.get(side, {}).get("ephemeral-storage")
            try:
                check(size is None or eph is None or quantity(eph) >= quantity(size),
                      f"resources: ephemeral-storage {side[:-1]} {eph} below the working volume's "
                      f"sizeLimit {size}")
            except ValueError as e:
                check(False, f"resources: {e}")

    return finish({"liveness": liveness, "readiness": readiness, "metrics": metrics,
                   "http_port": int(http_port) if http_port.isdigit() else None,
                   "working_dir": working_dir, "drain": int(drain) if drain.isdigit() else None,
                   "grace": grace, "env": env})


def check_scrape_config(path):
    """A scrape job that keeps namespace and pod from Kubernetes' discovery."""
    with open(path) as f:
        conf = yaml.safe_load(f)
    jobs = [j for j in conf.get("scrape_configs", []) if j.get("kubernetes_sd_configs")]
    if not check(jobs, f"{path}: no scrape job with kubernetes_sd_configs"):
        return
    for j in jobs:
        kept = {r.get("target_label"): r.get("source_labels") for r in j.get("relabel_configs", [])
                if r.get("action", "replace") == "replace"}
        for label, meta in (("namespace", "__meta_kubernetes_namespace"),
                            ("pod", "__meta_kubernetes_pod_name")):
            check(kept.get(label) == [meta], f"{path}: job {j.get('job_name')} does not set {label} from {meta}")


def finish(result):
    if problems:
        for p in problems:
            print(f"check_manifests: {p}", file=sys.stderr)
        return 1
    json.dump(result, sys.stdout, indent=1, sort_keys=True)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
