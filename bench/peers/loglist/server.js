// The peer of the web API's guarded POST /log/list, for bench/web/run: one
// cluster worker per core, each doing what the server does for the route:
// the session from Redis ("user:token:" + the Token header), the privilege
// check, the count of the audit log (at most once a second), one page.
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
  reply.headers(cors);
  const token = req.headers.token || req.query.token;
  if (!token) return reply.code(401).type('text/plain; charset=utf-8').send('未授权');
  const stored = await redis.get('user:token:' + token);
  if (stored === null) return reply.code(401).type('text/plain; charset=utf-8').send('未授权');
  const user = JSON.parse(stored);
  if (!String(user.privilege_list || '').split(',').includes('5003')) {
    return reply.code(403).type('text/plain; charset=utf-8').send('禁止访问');
  }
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

fastify.listen({ host: '127.0.0.1', port: Number(process.env.PORT || 28997) }).catch((e) => {
  console.error(e);
  process.exit(1);
});
