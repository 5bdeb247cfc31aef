// Validates Kubernetes objects against the schemas that kubernetes-models generates from
// Kubernetes' OpenAPI document (and from the Prometheus Operator's and KEDA's CRDs): types,
// formats, enums, required fields, and no field the schema does not know (kubectl's strict
// validation; the API server would otherwise drop a misspelt field without a word).
//
//   node validate.mjs <objects.json
//
// objects.json: [{"source": "FILE#N", "object": {...}}, ...] (scripts/check_k8s.sh makes it
// from the YAML). Prints one line per problem and exits 1 when there is any; else one line per
// object.
//
// The generated validators allow unknown fields, so the objects go in behind proxies that record
// which fields each validator read: a field of an object that its validator read from but never
// asked for is unknown to the schema. An object whose keys the validator enumerated (a map, such
// as labels) holds any key; one it never looked into (a free-form field) is not judged.
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

// The packages of schemas, by API group: the built-in groups are kubernetes-models'.
const PACKAGES = {
  "monitoring.coreos.com": "@kubernetes-models/prometheus-operator",
  "keda.sh": "@kubernetes-models/keda",
};

async function modelClass(apiVersion, kind) {
  if (typeof apiVersion !== "string" || typeof kind !== "string") return null;
  const group = apiVersion.includes("/") ? apiVersion.split("/")[0] : "";
  const pkg = PACKAGES[group] ?? (group.includes(".") && !group.endsWith(".k8s.io") ? null : "kubernetes-models");
  if (!pkg) return null;
  let mod;
  try {
    mod = await import(`${pkg}/${apiVersion}`);
  } catch {
    return null;
  }
  const cls = mod[kind];
  return cls && cls.apiVersion === apiVersion && cls.kind === kind ? cls : null;
}

// A copy of value behind proxies, each recording the keys read from it.
function tracked(value, path, records) {
  if (value === null || typeof value !== "object") return value;
  const record = { path, value, read: new Set(), enumerated: false };
  records.push(record);
  const copy = Array.isArray(value)
    ? value.map((v, i) => tracked(v, `${path}/${i}`, records))
    : Object.fromEntries(Object.entries(value).map(([k, v]) => [k, tracked(v, `${path}/${k}`, records)]));
  return new Proxy(copy, {
    get(target, key, receiver) {
      if (typeof key === "string") record.read.add(key);
      return Reflect.get(target, key, receiver);
    },
    has(target, key) {
      if (typeof key === "string") record.read.add(key);
      return Reflect.has(target, key);
    },
    ownKeys(target) {
      record.enumerated = true;
      return Reflect.ownKeys(target);
    },
  });
}

function unknownFields(records) {
  const out = [];
  for (const r of records) {
    if (Array.isArray(r.value) || r.enumerated || r.read.size === 0) continue;
    for (const key of Object.keys(r.value)) {
      if (!r.read.has(key)) out.push(`${r.path}/${key}`);
    }
  }
  return out;
}

export async function validate(object) {
  const problems = [];
  if (object === null || typeof object !== "object" || Array.isArray(object)) {
    return ["not an object"];
  }
  const cls = await modelClass(object.apiVersion, object.kind);
  if (!cls) return [`no schema for apiVersion ${object.apiVersion} kind ${object.kind}`];
  const records = [];
  const proxy = tracked(object, "", records);
  try {
    cls.prototype.validate.call(proxy);
  } catch (e) {
    problems.push(...String(e.message).split("\n").filter(Boolean));
  }
  for (const f of unknownFields(records)) problems.push(`unknown field ${f}`);
  return problems;
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const items = JSON.parse(readFileSync(0, "utf8"));
  if (!Array.isArray(items) || items.length === 0) {
    console.log("no objects to validate");
    process.exit(1);
  }
  let bad = 0;
  for (const { source, object } of items) {
    const problems = await validate(object);
    const name = `${source} ${object?.kind}/${object?.metadata?.name}`;
    if (problems.length) {
      bad++;
      for (const p of problems) console.log(`${name}: ${p}`);
    } else {
      console.log(`${name}: valid`);
    }
  }
  process.exit(bad ? 1 : 0);
}
