// The SDK v2 server, 2026-07-28 only over HTTP, with change events for subscriptions/listen:
// the tool "change" publishes tools/list_changed and resources/updated for its "uri".
//
//   node sdk_v2_listen_server.mjs
//
// It binds 127.0.0.1 on an ephemeral port and prints "listening http://127.0.0.1:PORT/mcp".
import http from 'node:http';
import { McpServer, createMcpHandler } from '@modelcontextprotocol/server';
import { toNodeHandler } from '@modelcontextprotocol/node';
import { z } from 'zod';

let handler;

function factory() {
  const server = new McpServer(
    { name: 'sdk-v2-listen-server', version: '1.0.0' },
    {
      capabilities: {
        tools: { listChanged: true },
        resources: { listChanged: true, subscribe: true },
        prompts: {}
      }
    }
  );
  server.registerTool(
    'change',
    { description: 'Publishes change events', inputSchema: z.object({ uri: z.string() }) },
    async ({ uri }) => {
      handler.notify.toolsChanged();
      handler.notify.resourceUpdated(uri);
      return { content: [{ type: 'text', text: 'changed' }] };
    }
  );
  server.registerResource('greeting', 'test://greeting', { mimeType: 'text/plain' }, async (uri) => ({
    contents: [{ uri: uri.href, mimeType: 'text/plain', text: 'hello' }]
  }));
  return server;
}

handler = createMcpHandler(factory, { legacy: 'reject' });
const server = http.createServer(toNodeHandler(handler));
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening http://127.0.0.1:${server.address().port}/mcp\n`);
});
