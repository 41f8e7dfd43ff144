// The phases of taskqueue_bench on BullMQ, for bench/taskqueue/run: the same
// no-op handler on a worker of 10 (concurrency), the same Redis, the same
// lines out. Finished jobs are removed, as the server's queue does with its
// own. The queue has a name of its own and is removed at the end.
//
//   REDIS_ADDRESS=127.0.0.1:6379 REDIS_PASSWORD=... node queue.js \
//     [--tasks 20000] [--producers 4] [--workers 10] [--scheduled 2000]
'use strict';
const { Queue, Worker } = require('bullmq');

const settings = { tasks: 20000, producers: 4, workers: 10, scheduled: 2000 };
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  settings[process.argv[i].replace(/^--/, '')] = Number(process.argv[i + 1]);
}
const [host, port] = (process.env.REDIS_ADDRESS || '127.0.0.1:6379').split(':');
const connection = {
  host, port: Number(port), password: process.env.REDIS_PASSWORD || undefined,
  maxRetriesPerRequest: null,
};
const name = `bench-bullmq-${process.pid}-${Date.now()}`;
const jobOptions = { removeOnComplete: true, removeOnFail: true };

const nowMicros = () => Number(process.hrtime.bigint() / 1000n) + offsetMicros;
// hrtime is monotonic; the due times are wall-clock, as the server's.
const offsetMicros = Date.now() * 1000 - Number(process.hrtime.bigint() / 1000n);

let done = 0;
let target = Infinity;
let wake = null;
let measure = false;
const latencies = [];

function waitFor(n) {
  target = n;
  if (done >= target) return Promise.resolve();
  return new Promise((resolve) => { wake = resolve; });
}

// Every producer its own connection, as the server's producers share a pool.
async function enqueueAll(queues, n, optionsOf, dataOf) {
  let next = 0;
  const t0 = process.hrtime.bigint();
  await Promise.all(queues.map(async (q) => {
    for (let i; (i = next++) < n;) await q.add('bench:noop', dataOf(i), optionsOf(i));
  }));
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

function percentile(v, p) {
  if (v.length === 0) return 0;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.round(p * (s.length - 1)))];
}

function printLatency(label) {
  console.log(`${label}median ${percentile(latencies, 0.5).toFixed(1)} ms, ` +
    `p99 ${percentile(latencies, 0.99).toFixed(1)} ms, ` +
    `max ${Math.max(...latencies).toFixed(1)} ms (${latencies.length} tasks)`);
  latencies.length = 0;
}

function newWorker() {
  return new Worker(name, async (job) => {
    if (measure) latencies.push((nowMicros() - Number(job.data.t)) / 1000);
    if (++done >= target && wake) {
      const w = wake;
      wake = null;
      w();
    }
  }, { connection, concurrency: settings.workers });
}

async function main() {
  const { tasks, producers, scheduled } = settings;
  const queues = Array.from({ length: producers }, () =>
    new Queue(name, { connection, defaultJobOptions: jobOptions }));
  await Promise.all(queues.map((q) => q.waitUntilReady()));
  const plain = () => ({});
  const empty = () => ({});
  let total = 0;
  console.log(`bullmq benchmark: ${settings.workers} workers, ${producers} producers, redis ${host}:${port}`);

  // 1. Enqueue alone, then draining that backlog alone.
  let secs = await enqueueAll(queues, tasks, plain, empty);
  console.log(`enqueue only:            ${(tasks / secs).toFixed(0).padStart(8)} tasks/s (${tasks} tasks in ${secs.toFixed(2)} s)`);
  let t0 = process.hrtime.bigint();
  let worker = newWorker();
  total += tasks;
  await waitFor(total);
  secs = Number(process.hrtime.bigint() - t0) / 1e9;
  console.log(`run a backlog:           ${(tasks / secs).toFixed(0).padStart(8)} tasks/s (${tasks} tasks in ${secs.toFixed(2)} s)`);
  await worker.close();

  worker = newWorker();
  await worker.waitUntilReady();

  // 2. Enqueue and run at the same time.
  t0 = process.hrtime.bigint();
  await enqueueAll(queues, tasks, plain, empty);
  total += tasks;
  await waitFor(total);
  secs = Number(process.hrtime.bigint() - t0) / 1e9;
  console.log(`enqueue and run:         ${(tasks / secs).toFixed(0).padStart(8)} tasks/s (${tasks} tasks in ${secs.toFixed(2)} s)`);

  // 3. Delayed tasks, due times spread over 4 s from 2 s on.
  const firstDue = nowMicros() + 2e6;
  const spread = 4e6 / Math.max(1, scheduled);
  const due = Array.from({ length: scheduled }, (_, i) => Math.round(firstDue + i * spread));
  measure = true;
  await enqueueAll(queues, scheduled,
    (i) => ({ delay: Math.max(0, Math.round((due[i] - nowMicros()) / 1000)) }),
    (i) => ({ t: due[i] }));
  total += scheduled;
  await waitFor(total);
  printLatency('due to start (delayed):  ');

  // 4. Tasks due at once, queued at a steady 500 per second.
  const n = Math.min(scheduled, 2000);
  for (let i = 0; i < n; i++) {
    await queues[0].add('bench:noop', { t: nowMicros() });
    await new Promise((r) => setTimeout(r, 2));
  }
  total += n;
  await waitFor(total);
  printLatency('due to start (at once):  ');
  measure = false;

  await worker.close();
  await queues[0].obliterate({ force: true });
  await Promise.all(queues.map((q) => q.close()));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
