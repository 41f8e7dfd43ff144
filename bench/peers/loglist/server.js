// The peer of the web API's guarded POST /log/list (bench/web/run) and POST
// /devices/list (bench/lists/run): one cluster worker per core, each doing
// what the server does for the route: the session from Redis ("user:token:"
// + the Token header), the privilege check, the count (at most once a second;
// per filter for the devices) and one page; for the devices, each row's
// cached status ("device:status:" + id, -1 when missing).
//
//   PORT=28997 MYSQL_HOST=127.0.0.1 MYSQL_USER=quarn MYSQL_PASSWORD=... \
//   MYSQL_DATABASE=... REDIS_ADDRESS=127.0.0.1:6379 REDIS_PASSWORD=... node server.js
'use strict';
const cluster = require('node:cluster');
const os = require('node:os');

const workers = Number(process.env.WORKERS || os.availableParallelism());
if (cluster.isPrimary) {
  for (let i = 0; i < workers; i++) cluster.fork();
  cluster.on('exit', (w, code) => {
    console.error(`worker ${w.process.pid} ended (${code})`);
    process.exit(1);
  });
  return;
}

const fastify = require('fastify')({ logger: false });
const Redis = require('ioredis');
const mysql = require('mysql2/promise');

const [redisHost, redisPort] = (process.env.REDIS_ADDRESS || '127.0.0.1:6379').split(':');
const redis = new Redis({
  host: redisHost, port: Number(redisPort), password: process.env.REDIS_PASSWORD || undefined,
});
// The server's SQL pool is 32 connections for all its threads: the same in all here.
const db = mysql.createPool({
  host: process.env.MYSQL_HOST || '127.0.0.1',
  port: Number(process.env.MYSQL_PORT || 3306),
  user: process.env.MYSQL_USER,
  password: process.env.MYSQL_PASSWORD,
  database: process.env.MYSQL_DATABASE,
  connectionLimit: Math.max(1, Math.floor(32 / workers)),
  dateStrings: true,
});

const cors = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'POST, OPTIONS',
  'access-control-allow-headers': 'Token',
  'access-control-allow-credentials': 'true',
  'referrer-policy': 'no-referrer-when-downgrade',
  'access-control-expose-headers': '*, Authorization, X-Authorization',
};

let total = -1;
let countedAt = 0;
async function count() {
  if (total >= 0 && Date.now() - countedAt < 1000) return total;
  const [rows] = await db.query('SELECT COUNT(*) AS n FROM audit_logs WHERE deleted_at IS NULL');
  total = Number(rows[0].n);
  countedAt = Date.now();
  return total;
}

fastify.post('/log/list', async (req, reply) => {
  if ((await sessionUser(req, reply, '5003')) === null) return reply;
  const body = req.body || {};
  const limit = Number.isInteger(body.limit) && body.limit >= 1 ? body.limit : 20;
  const page = Number.isInteger(body.page) && body.page >= 0 ? body.page : 0;
  const n = await count();
  const [rows] = await db.query(
    'SELECT id, user_id, username, ip, action, description, payload, response, created_at, ' +
      'updated_at, deleted_at FROM audit_logs WHERE (deleted_at IS NULL) ORDER BY id DESC ' +
      'LIMIT ? OFFSET ?', [limit, limit * page]);
  const list = rows.map((r) => ({
    id: r.id, at: String(r.created_at).slice(0, 19), ip: r.ip, result: r.response,
    type: r.action, detail: r.description, user_name: r.username,
  }));
  return { data: { count: n, list }, message: 'success', status: 0 };
});

// The login check and the privilege check: the session user, or null once
// the reply is sent.
async function sessionUser(req, reply, privilege) {
  reply.headers(cors);
  const token = req.headers.token || req.query.token;
  const stored = token ? await redis.get('user:token:' + token) : null;
  if (stored === null) {
    reply.code(401).type('text/plain; charset=utf-8').send('未授权');
    return null;
  }
  const user = JSON.parse(stored);
  if (!String(user.privilege_list || '').split(',').includes(privilege)) {
    reply.code(403).type('text/plain; charset=utf-8').send('禁止访问');
    return null;
  }
  return user;
}

// The total per filter, counted at most once a second, as the server's.
const totals = new Map();
async function countDevices(cond, args) {
  const key = cond + '\x1f' + args.join('\x1f');
  const hit = totals.get(key);
  if (hit && Date.now() - hit.at < 1000) return hit.n;
  const [rows] = await db.query('SELECT COUNT(*) AS n FROM devices' + cond, args);
  const n = Number(rows[0].n);
  totals.set(key, { n, at: Date.now() });
  return n;
}

const showTime = (t) => (t ? String(t).slice(0, 19) : '');

fastify.post('/devices/list', async (req, reply) => {
  if ((await sessionUser(req, reply, '9008')) === null) return reply;
  const body = req.body || {};
  const limit = Number.isInteger(body.limit) && body.limit >= 1 ? body.limit : 20;
  const page = Number.isInteger(body.page) && body.page >= 0 ? body.page : 0;
  const where = [];
  const args = [];
  if (body.ip) { where.push('ip LIKE ?'); args.push(`%${body.ip}%`); }
  if (body.name) { where.push('name LIKE ?'); args.push(`%${body.name}%`); }
  const cond = where.length ? ' WHERE ' + where.join(' AND ') : '';
  const [total, [rows]] = await Promise.all([
    countDevices(cond, args),
    db.query('SELECT id, name, ip, position, device_id, created_at, updated_at FROM devices' +
      cond + ' ORDER BY id LIMIT ? OFFSET ?', [...args, limit, limit * page]),
  ]);
  const states = await Promise.all(rows.map((r) => redis.get('device:status:' + r.id)));
  const list = rows.map((r, i) => {
    const s = states[i] === null ? -1 : Number.parseInt(states[i], 10);
    return {
      id: r.id, name: r.name, ip: r.ip, dev_id: r.device_id, position: r.position,
      created_at: showTime(r.created_at), updated_at: showTime(r.updated_at),
      status: Number.isNaN(s) ? -1 : s,
    };
  });
  return { data: { count: total, list }, message: 'success', status: 0 };
});

fastify.listen({ host: '127.0.0.1', port: Number(process.env.PORT || 28997) }).catch((e) => {
  console.error(e);
  process.exit(1);
});
