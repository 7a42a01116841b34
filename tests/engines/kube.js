// The Kubernetes documents of package/quorvel-kube, read as the API server
// would read them, for scripts/engine-check:
//   node kube.js check FILE LARGEST_MIB   validates the Secret and the Job
//       against the Kubernetes schema and checks what the task needs of them
//   node kube.js play FILE DIR            writes DIR/pod.yaml and
//       DIR/secret.yaml, the nearest that podman 4.3's player takes
// NODE_PATH names the node_modules that hold kubernetes-models and yaml.
'use strict';
const fs = require('fs');
const YAML = require('yaml');
const { Job } = require('kubernetes-models/batch/v1');
const { Secret } = require('kubernetes-models/v1');

const [command, file, arg] = process.argv.slice(2);
const docs = YAML.parseAllDocuments(fs.readFileSync(file, 'utf8')).map((d) => {
  if (d.errors.length) throw d.errors[0];
  return d.toJS();
});
const job = docs.find((d) => d.kind === 'Job');
const secret = docs.find((d) => d.kind === 'Secret');
const faults = [];
const expect = (what, ok) => ok || faults.push(what);

if (command === 'check') {
  expect('two documents, a Secret and a Job', docs.length === 2 && job && secret);
  new Secret(secret).validate();
  new Job(job).validate();
  // The schema allows any further field, so a misspelt one would pass it:
  // what the task relies on is read back here.
  const name = /^[a-z0-9]([-a-z0-9]*[a-z0-9])?$/;
  expect('a Job name usable as a label value', name.test(job.metadata.name) && job.metadata.name.length <= 63);
  const spec = job.spec.template.spec;
  const pod = spec.securityContext || {};
  const [c] = spec.containers;
  const cs = c.securityContext || {};
  expect('backoffLimit 0', job.spec.backoffLimit === 0);
  expect('restartPolicy Never', spec.restartPolicy === 'Never');
  expect('a grace period above 33 s', spec.terminationGracePeriodSeconds > 33);
  expect('a user not root', pod.runAsNonRoot === true && pod.runAsUser > 0);
  expect('the seccomp profile RuntimeDefault', (pod.seccompProfile || {}).type === 'RuntimeDefault');
  expect('a read-only root', cs.readOnlyRootFilesystem === true);
  expect('no privilege escalation', cs.allowPrivilegeEscalation === false);
  expect('every capability dropped', JSON.stringify((cs.capabilities || {}).drop) === '["ALL"]');
  const memory = `${140 + 15 * Number(arg)}Mi`;
  expect(`memory ${memory} requested and limited`,
    c.resources.requests.memory === memory && c.resources.limits.memory === memory);
  const mount = (path) => {
    const m = c.volumeMounts.find((v) => v.mountPath === path);
    return m && spec.volumes.find((v) => v.name === m.name);
  };
  const args = mount('/run/quorvel');
  expect('the Secret mounted where the starter reads it',
    args && args.secret && args.secret.secretName === secret.metadata.name);
  expect("the group's read of the Secret's file", args && args.secret.defaultMode === 0o440 && pod.fsGroup === pod.runAsGroup);
  const log = mount('/srv/quorvel/log');
  expect('log/ on a claim', log && log.persistentVolumeClaim && log.persistentVolumeClaim.claimName);
  expect('the task id as the one argument', c.args.length === 1 && c.args[0] === job.metadata.annotations['quorvel/task-id']);
  if (faults.length) {
    console.error(`${file}: ${faults.join('; ')}`);
    process.exit(1);
  }
  console.log(`${job.metadata.name}: valid, ${memory}`);
} else if (command === 'play') {
  // podman 4.3 plays no Job: the Job's pod, under the Job's name.
  const pod = {
    apiVersion: 'v1',
    kind: 'Pod',
    metadata: { name: job.metadata.name, labels: job.spec.template.metadata.labels },
    spec: job.spec.template.spec,
  };
  for (const v of pod.spec.volumes) {
    // It dereferences an unset "optional" of a secret volume.
    if (v.secret) v.secret.optional = false;
  }
  fs.writeFileSync(`${arg}/pod.yaml`, YAML.stringify(pod));
  // It mounts a Secret's data as written, without decoding it, and takes
  // the Secret from a podman secret of that name: the file's text itself.
  const text = {};
  for (const [key, value] of Object.entries(secret.data)) text[key] = Buffer.from(value, 'base64').toString('latin1');
  fs.writeFileSync(`${arg}/secret.yaml`, YAML.stringify({ ...secret, data: text }));
} else {
  console.error('usage: node kube.js check FILE LARGEST_MIB | play FILE DIR');
  process.exit(2);
}
