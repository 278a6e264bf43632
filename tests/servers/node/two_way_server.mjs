#!/usr/bin/env node
// MCP test server that speaks first: it asks the client questions, reports
// progress and logs, floods notifications, remembers cancellations and closes
// a call's event stream early so that the client must resume it.
//
//   node two_way_server.mjs --stdio
//   node two_way_server.mjs --http [--port N] [--no-get]
//
// --http serves streamable HTTP with sessions and an event store on
// 127.0.0.1 only, at /mcp, and prints "listening http://127.0.0.1:PORT/mcp".
// --no-get answers the GET stream with 405. GET /stats answers
// {"deletes", "gets"}: DELETE and GET requests seen.
//
// Tools:
//   ask {method, params?}  sends request `method` to the client and returns
//                    its result as JSON text, or "error CODE MESSAGE"
//   progress {steps} reports `steps` progress notifications, then "done"
//   log {count}      sends `count` log messages at level "info", then "logged"
//   slow {}          waits until cancelled (or 30 s)
//   cancelled {}     the ids of calls the client cancelled, as JSON text
//   announce {}      200 ms after answering, outside any request: a tool list
//                    change and "notifications/custom" {"n": 1}
//   poll {}          closes its event stream, then answers "polled" 300 ms later
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';
import { parseArgs } from 'node:util';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { InMemoryEventStore } from '@modelcontextprotocol/sdk/examples/shared/inMemoryEventStore.js';
import { z } from 'zod';

const { values: opts } = parseArgs({
  options: {
    stdio: { type: 'boolean', default: false },
    http: { type: 'boolean', default: false },
    port: { type: 'string', default: '0' },
    'no-get': { type: 'boolean', default: false }
  },
  strict: true
});

const port = Number(opts.port);
if (opts.stdio === opts.http || !Number.isInteger(port) || port < 0 || port > 65535) {
  process.stderr.write('usage: two_way_server.mjs (--stdio | --http [--port N] [--no-get])\n');
  process.exit(2);
}

const cancelled = [];
const stats = { deletes: 0, gets: 0 };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const text = (value) => ({ content: [{ type: 'text', text: value }] });

function makeServer() {
  const server = new McpServer({ name: 'two-way', version: '1.0.0' },
                               { capabilities: { logging: {} } });

  server.tool('ask', { method: z.string(), params: z.any().optional() }, async ({ method, params }, extra) => {
    try {
      const result = await extra.sendRequest({ method, params: params ?? {} }, z.any());
      return text(JSON.stringify(result));
    } catch (error) {
      return text(`error ${error.code} ${error.message}`);
    }
  });

  server.tool('progress', { steps: z.number() }, async ({ steps }, extra) => {
    const token = extra._meta?.progressToken;
    for (let i = 1; i <= steps; i++) {
      if (token !== undefined) {
        await extra.sendNotification({
          method: 'notifications/progress',
          params: { progressToken: token, progress: i, total: steps, message: `step ${i}` }
        });
      }
    }
    return text('done');
  });

  server.tool('log', { count: z.number() }, async ({ count }, extra) => {
    for (let i = 0; i < count; i++) {
      await extra.sendNotification({
        method: 'notifications/message',
        params: { level: 'info', logger: 'two-way', data: `line ${i}` }
      });
    }
    return text('logged');
  });

  server.tool('slow', {}, async (_args, extra) => {
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, 30000);
      extra.signal.addEventListener('abort', () => {
        cancelled.push(String(extra.requestId));
        clearTimeout(timer);
        resolve();
      });
    });
    return text('slow done');
  });

  server.tool('cancelled', {}, async () => text(JSON.stringify(cancelled)));

  server.tool('announce', {}, async () => {
    setTimeout(() => {
      server.sendToolListChanged();
      server.server.notification({ method: 'notifications/custom', params: { n: 1 } })
        .catch(() => {});
    }, 200);
    return text('announced');
  });

  server.tool('poll', {}, async (_args, extra) => {
    await extra.sendNotification({
      method: 'notifications/message',
      params: { level: 'info', data: 'before the break' }
    });
    if (extra.closeSSEStream) extra.closeSSEStream();
    await sleep(300);
    return text('polled');
  });

  return server;
}

async function serveStdio() {
  await makeServer().connect(new StdioServerTransport());
}

function sendJsonError(res, status, message) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message }, id: null }));
}

async function serveHttp() {
  const sessions = new Map();
  const eventStore = new InMemoryEventStore();

  async function openSession(req, res) {
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      eventStore,
      retryInterval: 300,
      onsessioninitialized: (id) => sessions.set(id, transport)
    });
    transport.onclose = () => {
      if (transport.sessionId) sessions.delete(transport.sessionId);
    };
    await makeServer().connect(transport);
    await transport.handleRequest(req, res);
    if (!transport.sessionId || !sessions.has(transport.sessionId)) await transport.close();
  }

  const http = createServer(async (req, res) => {
    try {
      const path = new URL(req.url, 'http://localhost').pathname;
      if (path === '/stats' && req.method === 'GET') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(stats));
        return;
      }
      if (path !== '/mcp') {
        sendJsonError(res, 404, 'Not Found');
        return;
      }
      if (req.method === 'DELETE') stats.deletes += 1;
      if (req.method === 'GET') {
        stats.gets += 1;
        if (opts['no-get']) {
          res.writeHead(405, { Allow: 'POST, DELETE' });
          res.end();
          return;
        }
      }
      const id = req.headers['mcp-session-id'];
      if (id === undefined && req.method === 'POST') {
        await openSession(req, res);
      } else if (id !== undefined && sessions.has(id)) {
        await sessions.get(id).handleRequest(req, res);
      } else if (id !== undefined) {
        sendJsonError(res, 404, 'Session not found');
      } else {
        sendJsonError(res, 400, 'Bad Request: No valid session ID provided');
      }
    } catch (error) {
      if (!res.headersSent) sendJsonError(res, 500, `Internal error: ${error}`);
      else res.end();
    }
  });

  await new Promise((resolve, reject) => {
    http.once('error', reject);
    http.listen(port, '127.0.0.1', resolve);
  });
  process.stdout.write(`listening http://127.0.0.1:${http.address().port}/mcp\n`);

  const stop = () => {
    for (const transport of sessions.values()) transport.close().catch(() => {});
    http.close();
    http.closeAllConnections();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (opts.stdio) await serveStdio();
else await serveHttp();
