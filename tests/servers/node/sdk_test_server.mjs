#!/usr/bin/env node
// MCP test server built on the SDK's low-level Server, so that tools/list can
// be paged with our own cursors.
//
//   node sdk_test_server.mjs --stdio [--page-size N] [--cursor-loop]
//   node sdk_test_server.mjs --http [--port N] [--json] [--page-size N] [--cursor-loop]
//
// --http serves streamable HTTP with sessions on 127.0.0.1 only, at /mcp, and
// prints one line "listening http://127.0.0.1:PORT/mcp" once it accepts
// connections. Port 0 (the default) picks a free port. Responses are event
// streams unless --json asks for application/json bodies. GET /stats answers
// {"sessions", "handshakes", "connections"}: session ids handed out,
// handshakes completed and TCP connections accepted since the start, so a
// test can tell how many connections a client opened.
// --page-size N lists N tools per tools/list page (default 2, 0 = one page).
// --cursor-loop hands out the same nextCursor on every page, forever.
// --features adds, without changing anything above: resources (text
// "test://greeting", binary "test://bytes", template "test://echo/{text}",
// subscriptions), a prompt "greet" with a completable argument "name", and
// tools run as tasks: "slow_sum" (taskSupport "required", completes after
// about 300 ms) and "slow_fail" (fails the same way); tasks/get, tasks/result,
// tasks/list and tasks/cancel serve them.
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';
import { parseArgs } from 'node:util';

import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import {
  CallToolRequestSchema,
  CancelTaskRequestSchema,
  CompleteRequestSchema,
  ErrorCode,
  GetPromptRequestSchema,
  GetTaskPayloadRequestSchema,
  GetTaskRequestSchema,
  ListPromptsRequestSchema,
  ListResourceTemplatesRequestSchema,
  ListResourcesRequestSchema,
  ListTasksRequestSchema,
  ListToolsRequestSchema,
  McpError,
  ReadResourceRequestSchema,
  SubscribeRequestSchema,
  UnsubscribeRequestSchema
} from '@modelcontextprotocol/sdk/types.js';

const { values: opts } = parseArgs({
  options: {
    stdio: { type: 'boolean', default: false },
    http: { type: 'boolean', default: false },
    port: { type: 'string', default: '0' },
    json: { type: 'boolean', default: false },
    'page-size': { type: 'string', default: '2' },
    'cursor-loop': { type: 'boolean', default: false },
    features: { type: 'boolean', default: false }
  },
  strict: true
});

const pageSize = Number(opts['page-size']);
const port = Number(opts.port);
if (opts.stdio === opts.http || !Number.isInteger(pageSize) || pageSize < 0 ||
    !Number.isInteger(port) || port < 0 || port > 65535) {
  process.stderr.write('usage: sdk_test_server.mjs (--stdio | --http [--port N] [--json]) ' +
                       '[--page-size N] [--cursor-loop]\n');
  process.exit(2);
}

const textSchema = {
  type: 'object',
  properties: { text: { type: 'string' } },
  required: ['text']
};
const sumSchema = {
  type: 'object',
  properties: { sum: { type: 'number' } },
  required: ['sum']
};

const text = (s) => [{ type: 'text', text: s }];

const stats = { sessions: 0, handshakes: 0, connections: 0 };

const tools = [
  {
    name: 'echo',
    description: 'Returns its text',
    inputSchema: textSchema,
    run: async ({ text: s }) => ({ content: text(String(s ?? '')) })
  },
  {
    name: 'add',
    description: 'Adds two numbers',
    inputSchema: {
      type: 'object',
      properties: { a: { type: 'number' }, b: { type: 'number' } },
      required: ['a', 'b']
    },
    outputSchema: sumSchema,
    run: async ({ a, b }) => {
      const sum = Number(a) + Number(b);
      return { content: text(String(sum)), structuredContent: { sum } };
    }
  },
  {
    name: 'fail',
    description: 'Always reports a tool error',
    inputSchema: { type: 'object', properties: { text: { type: 'string' } } },
    run: async ({ text: s }) => ({ content: text(s ?? 'tool failed on purpose'), isError: true })
  },
  {
    name: 'bad_output',
    description: 'Returns structured content that breaks its own output schema',
    inputSchema: { type: 'object', properties: {} },
    outputSchema: sumSchema,
    run: async () => ({ content: text('not a sum'), structuredContent: { sum: 'not a number' } })
  },
  {
    // Event streams then carry notifications ahead of the response.
    name: 'progress',
    description: 'Sends a log message (and progress, when the request asks for it) before echoing its text',
    inputSchema: textSchema,
    run: async ({ text: s }, extra) => {
      await extra.sendNotification({
        method: 'notifications/message',
        params: { level: 'info', logger: 'progress', data: 'working' }
      });
      const token = extra._meta?.progressToken;
      if (token !== undefined) {
        await extra.sendNotification({
          method: 'notifications/progress',
          params: { progressToken: token, progress: 1, total: 1 }
        });
      }
      return { content: text(String(s ?? '')) };
    }
  }
];

const listing = tools.map(({ run, ...definition }) => definition);
const byName = new Map(tools.map((tool) => [tool.name, tool]));

const cursorFor = (offset) => Buffer.from(`offset:${offset}`).toString('base64url');
function offsetOf(cursor) {
  const match = /^offset:(\d+)$/.exec(Buffer.from(cursor, 'base64url').toString());
  const offset = match ? Number(match[1]) : NaN;
  if (!(offset > 0 && offset < listing.length)) {
    throw new McpError(ErrorCode.InvalidParams, `Invalid cursor: ${cursor}`);
  }
  return offset;
}

function listPage(cursor) {
  if (pageSize === 0) return { tools: listing };
  const offset = cursor === undefined ? 0 : offsetOf(cursor);
  const end = offset + pageSize;
  const page = { tools: listing.slice(offset, end) };
  if (opts['cursor-loop']) page.nextCursor = cursorFor(Math.min(pageSize, listing.length - 1));
  else if (end < listing.length) page.nextCursor = cursorFor(end);
  return page;
}

// --features: resources, a prompt and tools run as tasks.
const resources = [
  { uri: 'test://greeting', name: 'greeting', mimeType: 'text/plain', text: 'hello' },
  { uri: 'test://bytes', name: 'bytes', mimeType: 'application/octet-stream',
    blob: Buffer.from([0, 1, 2, 255]).toString('base64') }
];
const names = ['Alice', 'Bianca', 'Bob'];
const taskTools = [
  {
    name: 'slow_sum',
    description: 'Adds two numbers, as a task',
    inputSchema: { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } } },
    outputSchema: sumSchema,
    execution: { taskSupport: 'required' }
  },
  {
    name: 'slow_fail',
    description: 'Fails, as a task',
    inputSchema: { type: 'object', properties: {} },
    execution: { taskSupport: 'required' }
  }
];
const tasks = new Map(); // taskId -> { task, result, done: Promise }

function taskView(entry) {
  return { ...entry.task };
}

function startTask(name, args) {
  const now = new Date().toISOString();
  const task = { taskId: randomUUID(), status: 'working', createdAt: now, lastUpdatedAt: now,
                 ttl: 60000, pollInterval: 50 };
  const entry = { task, result: undefined };
  entry.done = new Promise((resolve) => {
    setTimeout(() => {
      if (entry.task.status === 'cancelled') return resolve();
      if (name === 'slow_sum') {
        const sum = Number(args.a) + Number(args.b);
        entry.result = { content: text(String(sum)), structuredContent: { sum } };
        entry.task.status = 'completed';
      } else {
        entry.result = { content: text('slow_fail failed on purpose'), isError: true };
        entry.task.status = 'failed';
      }
      entry.task.lastUpdatedAt = new Date().toISOString();
      resolve();
    }, 300);
  });
  tasks.set(task.taskId, entry);
  return { task: taskView(entry) };
}

function taskEntry(taskId) {
  const entry = tasks.get(taskId);
  if (!entry) throw new McpError(ErrorCode.InvalidParams, `Unknown task: ${taskId}`);
  return entry;
}

function addFeatures(server) {
  server.setRequestHandler(ListResourcesRequestSchema, async () => ({
    resources: resources.map(({ text: t, blob, ...r }) => r)
  }));
  server.setRequestHandler(ListResourceTemplatesRequestSchema, async () => ({
    resourceTemplates: [{ uriTemplate: 'test://echo/{text}', name: 'echo', mimeType: 'text/plain' }]
  }));
  server.setRequestHandler(ReadResourceRequestSchema, async (request) => {
    const uri = request.params.uri;
    if (uri.startsWith('test://echo/')) {
      return { contents: [{ uri, mimeType: 'text/plain',
                            text: decodeURIComponent(uri.slice('test://echo/'.length)) }] };
    }
    const resource = resources.find((r) => r.uri === uri);
    if (!resource) throw new McpError(ErrorCode.InvalidParams, `Unknown resource: ${uri}`);
    const { name, ...contents } = resource;
    return { contents: [contents] };
  });
  // A subscribed resource "changes" every 100 ms until unsubscribed, so that a listener
  // whose stream opens late still hears of it.
  const watches = new Map();
  const unwatch = (uri) => {
    clearInterval(watches.get(uri));
    watches.delete(uri);
  };
  server.setRequestHandler(SubscribeRequestSchema, async (request) => {
    const uri = request.params.uri;
    if (!watches.has(uri)) {
      watches.set(uri, setInterval(() => server.sendResourceUpdated({ uri }).catch(() => unwatch(uri)), 100).unref());
    }
    return {};
  });
  server.setRequestHandler(UnsubscribeRequestSchema, async (request) => {
    unwatch(request.params.uri);
    return {};
  });
  const closed = server.onclose;
  server.onclose = () => {
    for (const uri of [...watches.keys()]) unwatch(uri);
    closed?.();
  };
  server.setRequestHandler(ListPromptsRequestSchema, async () => ({
    prompts: [{ name: 'greet', description: 'Greets someone',
                arguments: [{ name: 'name', description: 'Whom to greet', required: true }] }]
  }));
  server.setRequestHandler(GetPromptRequestSchema, async (request) => {
    if (request.params.name !== 'greet') {
      throw new McpError(ErrorCode.InvalidParams, `Unknown prompt: ${request.params.name}`);
    }
    return { description: 'A greeting', messages: [{ role: 'user',
             content: { type: 'text', text: `Hello, ${request.params.arguments?.name ?? 'nobody'}!` } }] };
  });
  server.setRequestHandler(CompleteRequestSchema, async (request) => {
    const { ref, argument } = request.params;
    const values = ref.type === 'ref/prompt' && ref.name === 'greet' && argument.name === 'name'
      ? names.filter((n) => n.startsWith(argument.value)) : [];
    return { completion: { values, total: values.length, hasMore: false } };
  });
  server.setRequestHandler(GetTaskRequestSchema, async (request) => taskView(taskEntry(request.params.taskId)));
  server.setRequestHandler(GetTaskPayloadRequestSchema, async (request) => {
    const entry = taskEntry(request.params.taskId);
    await entry.done;
    if (entry.task.status === 'cancelled') throw new McpError(ErrorCode.InvalidRequest, 'Task was cancelled');
    return entry.result;
  });
  server.setRequestHandler(ListTasksRequestSchema, async () => ({
    tasks: [...tasks.values()].map(taskView)
  }));
  server.setRequestHandler(CancelTaskRequestSchema, async (request) => {
    const entry = taskEntry(request.params.taskId);
    if (['completed', 'failed', 'cancelled'].includes(entry.task.status)) {
      throw new McpError(ErrorCode.InvalidParams, `Task already ${entry.task.status}`);
    }
    entry.task.status = 'cancelled';
    entry.task.statusMessage = 'Cancelled on request';
    entry.task.lastUpdatedAt = new Date().toISOString();
    return taskView(entry);
  });
}

function makeServer() {
  const capabilities = { tools: {}, logging: {} };
  if (opts.features) {
    Object.assign(capabilities, {
      resources: { subscribe: true },
      prompts: {},
      completions: {},
      tasks: { list: {}, cancel: {}, requests: { tools: { call: {} } } }
    });
  }
  const server = new Server({ name: 'orvane-sdk-test-server', version: '1.0.0' }, { capabilities });
  server.oninitialized = () => {
    stats.handshakes += 1;
  };
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    const page = listPage(request.params?.cursor);
    // The task tools come with the last page.
    if (opts.features && page.nextCursor === undefined) page.tools = [...page.tools, ...taskTools];
    return page;
  });
  if (opts.features) addFeatures(server);
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    if (opts.features && taskTools.some((t) => t.name === request.params.name)) {
      if (!request.params.task) {
        throw new McpError(ErrorCode.MethodNotFound, `${request.params.name} must be called as a task`);
      }
      return startTask(request.params.name, request.params.arguments ?? {});
    }
    const tool = byName.get(request.params.name);
    if (!tool) throw new McpError(ErrorCode.InvalidParams, `Unknown tool: ${request.params.name}`);
    return tool.run(request.params.arguments ?? {}, extra);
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

  async function openSession(req, res) {
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: opts.json,
      onsessioninitialized: (id) => {
        stats.sessions += 1;
        sessions.set(id, transport);
      }
    });
    transport.onclose = () => {
      if (transport.sessionId) sessions.delete(transport.sessionId);
    };
    await makeServer().connect(transport);
    await transport.handleRequest(req, res);
    // A first request that was not an initialize leaves no session behind.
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

  http.on('connection', () => {
    stats.connections += 1;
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

await (opts.stdio ? serveStdio() : serveHttp());
