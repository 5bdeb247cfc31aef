#!/usr/bin/env bash
# The Kubernetes manifests, offline and in seconds (a pass of .ci/run):
#   1. every object of deploy/kubernetes/ against the schemas generated from Kubernetes' OpenAPI
#      document and from the Prometheus Operator's and KEDA's CRDs, unknown fields refused
#      (tools/k8s-schemas: kubernetes-models and its CRD packages from the npm registry, at the
#      versions of its package-lock.json, installed there by `npm ci`), and a table of broken
#      objects the check must refuse (testing/k8s_schemas_test.py);
#   2. the manifests against themselves (testing/check_manifests.py: labels and selectors,
#      autoscaler and replicas, probes, resources, drain and grace, image pinned by digest) and
#      a table of faults it must find (testing/check_manifests_test.py);
#   3. the autoscalers' PromQL evaluated by promtool on series as the service exposes them
#      (testing/autoscaler_queries_test.py).
# The image test checks the manifests against the image itself and runs the pod.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in node npm python3 promtool; do
  command -v "$tool" >/dev/null || { echo "check_k8s: $tool not found (bash scripts/install-deps.sh)" >&2; exit 1; }
done
version=$(sed -n 's/^project(record_converter VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
# npm ci again only when the lock file changed since the last install.
dir=tools/k8s-schemas
if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.installed" 2>/dev/null; then
  (cd "$dir" && timeout 240 npm ci --no-audit --no-fund --loglevel=error) 2>&1 | grep -v EBADENGINE || true
  [ -d "$dir/node_modules/kubernetes-models" ] || { echo "check_k8s: npm ci failed in $dir" >&2; exit 1; }
  cp "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.installed"
fi
echo "=== schemas"
python3 testing/k8s_objects.py deploy/kubernetes | node "$dir/validate.mjs"
python3 testing/k8s_schemas_test.py
echo "=== the manifests against themselves"
python3 testing/check_manifests.py --manifests deploy/kubernetes --version "$version" \
  --prometheus-config deploy/prometheus/prometheus.yaml >/dev/null
python3 testing/check_manifests_test.py
echo "=== the autoscalers' queries"
python3 testing/autoscaler_queries_test.py
