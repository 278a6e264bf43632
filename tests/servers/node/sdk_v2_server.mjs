// The example server's tools ("add" with an output schema, "echo"), a resource and a prompt,
// served by the SDK v2 server packages, which speak both protocol eras.
//
//   node sdk_v2_server.mjs stdio [serve|reject]
//   node sdk_v2_server.mjs http [stateless|reject]
//
// 'reject' serves only 2026-07-28. Over HTTP the server binds 127.0.0.1 on an ephemeral port
// and prints "listening http://127.0.0.1:PORT/mcp" on stdout.
import http from 'node:http';
import { McpServer, createMcpHandler } from '@modelcontextprotocol/server';
import { serveStdio } from '@modelcontextprotocol/server/stdio';
import { toNodeHandler } from '@modelcontextprotocol/node';
import { z } from 'zod';

const [transport = 'stdio', mode] = process.argv.slice(2);

function factory() {
  const server = new McpServer(
    { name: 'sdk-v2-test-server', version: '1.0.0' },
    { capabilities: { tools: {}, resources: {}, prompts: {} } }
  );
  server.registerTool(
    'add',
    {
      description: 'Adds two numbers',
      inputSchema: z.object({ a: z.number(), b: z.number() }),
      outputSchema: z.object({ sum: z.number() })
    },
    async ({ a, b }) => ({
      content: [{ type: 'text', text: String(a + b) }],
      structuredContent: { sum: a + b }
    })
  );
  server.registerTool(
    'echo',
    { description: 'Returns its text', inputSchema: z.object({ text: z.string() }) },
    async ({ text }) => ({ content: [{ type: 'text', text }] })
  );
  server.registerResource('greeting', 'test://greeting', { mimeType: 'text/plain' }, async (uri) => ({
    contents: [{ uri: uri.href, mimeType: 'text/plain', text: 'hello' }]
  }));
  server.registerPrompt(
    'greet',
    { description: 'Greets someone', argsSchema: z.object({ name: z.string() }) },
    async ({ name }) => ({
      messages: [{ role: 'user', content: { type: 'text', text: `Hello, ${name}` } }]
    })
  );
  return server;
}

if (transport === 'http') {
  const handler = toNodeHandler(createMcpHandler(factory, { legacy: mode ?? 'stateless' }));
  const server = http.createServer(handler);
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`listening http://127.0.0.1:${server.address().port}/mcp\n`);
  });
} else {
  serveStdio(factory, { legacy: mode ?? 'serve' });
}
