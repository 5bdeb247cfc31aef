#!/usr/bin/env python3
"""Evaluates the autoscalers' PromQL as shipped, with Prometheus' own engine (promtool test
rules), on series as the service exposes them once scraped with the labels namespace, pod and
app_kubernetes_io_instance:

  - the KEDA trigger's query (deploy/kubernetes/autoscaling/keda-scaledobject.yaml): the fleet's
    saturation, one value;
  - the Prometheus Adapter's metricsQuery (deploy/prometheus/adapter-rules.yaml), with
    <<.LabelMatchers>> and <<.GroupBy>> filled in as the adapter fills them for a pods metric:
    one saturation per pod.

Each case is a set of pods (namespace, release, gauges) and the saturations expected. Exit
status 1 when promtool reports a difference.

    autoscaler_queries_test.py [--root DIR]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import k8s_objects  # noqa: E402

NS, RELEASE = "recordings", "record-converter"
GiB = 2**30

# (name, pods, fleet saturation for KEDA (None: no sample), {pod: saturation} for the adapter)
# A pod: (namespace, release, pod name, gauges); gauges by their short names:
#   cost, budget (cores), mem, mem_budget (bytes); a gauge left out is not exposed.
CASES = [
    ("cost only: the fleet sums before it divides",
     [(NS, RELEASE, "rc-a", {"cost": 2.0, "budget": 2}),
      (NS, RELEASE, "rc-b", {"cost": 1.0, "budget": 2})],
     0.75, {"rc-a": 1.0, "rc-b": 0.5}),
    ("the last task admitted takes a pod past its budget",
     [(NS, RELEASE, "rc-a", {"cost": 3.8, "budget": 2}),
      (NS, RELEASE, "rc-b", {"cost": 0.2, "budget": 2})],
     1.0, {"rc-a": 1.9, "rc-b": 0.1}),
    ("another namespace and another release are not this fleet",
     [(NS, RELEASE, "rc-a", {"cost": 0.5, "budget": 2}),
      ("staging", RELEASE, "rc-x", {"cost": 2.0, "budget": 2}),
      (NS, "record-converter-canary", "rc-y", {"cost": 2.0, "budget": 2})],
     0.25, {"rc-a": 0.25}),
    ("a pod admitting by count only (budget 0) has no saturation, and no NaN",
     [(NS, RELEASE, "rc-a", {"cost": 1.0, "budget": 2}),
      (NS, RELEASE, "rc-b", {"cost": 0.0, "budget": 0})],
     0.5, {"rc-a": 0.5}),
    ("a fleet admitting by count only: no saturation (KEDA reads none as 0), no NaN or +Inf",
     [(NS, RELEASE, "rc-a", {"cost": 0.0, "budget": 0}),
      (NS, RELEASE, "rc-b", {"cost": 0.0, "budget": 0})],
     None, {}),
    ("memory gauges: the larger of the two ratios",
     [(NS, RELEASE, "rc-a", {"cost": 0.5, "budget": 2, "mem": 1.5 * GiB, "mem_budget": 2 * GiB}),
      (NS, RELEASE, "rc-b", {"cost": 1.9, "budget": 2, "mem": 0.5 * GiB, "mem_budget": 2 * GiB})],
     # fleet: cost 2.4 / 4 = 0.6, memory 2 GiB / 4 GiB = 0.5
     0.6, {"rc-a": 0.75, "rc-b": 0.95}),
    ("memory binds the fleet",
     [(NS, RELEASE, "rc-a", {"cost": 1.0, "budget": 2, "mem": 1.8 * GiB, "mem_budget": 2 * GiB}),
      (NS, RELEASE, "rc-b", {"cost": 1.0, "budget": 2, "mem": 1.8 * GiB, "mem_budget": 2 * GiB})],
     0.9, {"rc-a": 0.9, "rc-b": 0.9}),
]

METRICS = {"cost": "record_converter_tasks_cost_in_flight_cores",
           "budget": "record_converter_tasks_cost_budget_cores",
           "mem": "record_converter_tasks_memory_in_flight_bytes",
           "mem_budget": "record_converter_tasks_memory_budget_bytes"}


def load(path):
    with open(path) as f:
        return [d for d in yaml.safe_load_all(f) if d]


def keda_query(root):
    (obj,) = load(os.path.join(root, "deploy/kubernetes/autoscaling/keda-scaledobject.yaml"))
    (trigger,) = [t for t in k8s_objects.desired(obj)["triggers"] if t["type"] == "prometheus"]
    return trigger["metadata"]["query"]


def adapter_query(root, pods):
    (conf,) = load(os.path.join(root, "deploy/prometheus/adapter-rules.yaml"))
    (rule,) = [r for r in conf["rules"] if r["name"]["as"] == "record_converter_saturation"]
    matchers = f'namespace="{NS}",pod=~"{"|".join(pods)}"'
    return rule["metricsQuery"].replace("<<.LabelMatchers>>", matchers).replace("<<.GroupBy>>", "pod")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    root = ap.parse_args().root
    groups = []
    for name, pods, fleet, per_pod in CASES:
        series = []
        for ns, release, pod, gauges in pods:
            for short, value in gauges.items():
                labels = f'namespace="{ns}",pod="{pod}",app_kubernetes_io_instance="{release}"'
                series.append({"series": f"{METRICS[short]}{{{labels}}}", "values": f"{value}x5"})
        # The HPA asks the adapter about the pods its target's selector matches: this release's.
        ours = [p[2] for p in pods if p[0] == NS and p[1] == RELEASE]
        groups.append({
            "name": name,
            "interval": "1m",
            "input_series": series,
            "promql_expr_test": [
                {"expr": keda_query(root), "eval_time": "2m",
                 "exp_samples": [] if fleet is None else [{"labels": "{}", "value": fleet}]},
                {"expr": adapter_query(root, ours), "eval_time": "2m",
                 "exp_samples": [{"labels": f'{{pod="{p}"}}', "value": v}
                                 for p, v in sorted(per_pod.items())]},
            ],
        })
    with tempfile.NamedTemporaryFile("w", suffix=".yaml", delete=False) as f:
        yaml.safe_dump({"rule_files": None, "evaluation_interval": "1m", "tests": groups}, f)
        path = f.name
    try:
        r = subprocess.run(["promtool", "test", "rules", path], capture_output=True, text=True,
                           timeout=120)
    finally:
        os.unlink(path)
    sys.stdout.write(r.stdout)
    sys.stderr.write(r.stderr)
    if r.returncode == 0:
        print(f"autoscaler queries: {len(CASES)} cases as expected")
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
