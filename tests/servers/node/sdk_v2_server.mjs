// The example server's tools ("add" with an output schema, "echo"), a resource and a prompt,
// served by the SDK v2 server packages, which speak both protocol eras. Beside them, tools that
// ask for input ("confirm": a form, "consult": sampling and roots; as input_required results
// in 2026-07-28, as server requests in 2025-11-25) and one whose argument goes in a header
// ("regional", x-mcp-header "Region").
//
//   node sdk_v2_server.mjs stdio [serve|reject]
//   node sdk_v2_server.mjs http [stateless|reject]
//
// 'reject' serves only 2026-07-28. Over HTTP the server binds 127.0.0.1 on an ephemeral port
// and prints "listening http://127.0.0.1:PORT/mcp" on stdout.
import http from 'node:http';
import {
  McpServer,
  acceptedContent,
  createMcpHandler,
  fromJsonSchema,
  inputRequired,
  inputResponse
} from '@modelcontextprotocol/server';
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
  server.registerTool(
    'confirm',
    { description: 'Asks whether to go on', inputSchema: z.object({ what: z.string() }) },
    async ({ what }, ctx) => {
      const answer = inputResponse(ctx.mcpReq.inputResponses, 'go');
      if (answer.kind === 'missing') {
        return inputRequired({
          inputRequests: {
            go: inputRequired.elicit({
              message: `Go on with ${what}?`,
              requestedSchema: {
                type: 'object',
                properties: { ok: { type: 'boolean', default: true } },
                required: ['ok']
              }
            })
          },
          requestState: `asked:${what}`
        });
      }
      const content = acceptedContent(ctx.mcpReq.inputResponses, 'go');
      const state = ctx.mcpReq.requestState?.() ?? '';
      const text =
        answer.kind === 'elicit' && answer.action === 'accept'
          ? `ok=${content?.ok} state=${state}`
          : `${answer.kind === 'elicit' ? answer.action : 'none'} state=${state}`;
      return { content: [{ type: 'text', text }] };
    }
  );
  server.registerTool(
    'consult',
    { description: 'Asks the client for a completion and its roots', inputSchema: z.object({}) },
    async (_args, ctx) => {
      const sampled = inputResponse(ctx.mcpReq.inputResponses, 'model');
      const roots = inputResponse(ctx.mcpReq.inputResponses, 'roots');
      if (sampled.kind !== 'sampling' || roots.kind !== 'roots') {
        return inputRequired({
          inputRequests: {
            model: inputRequired.createMessage({
              messages: [{ role: 'user', content: { type: 'text', text: 'Say hi' } }],
              maxTokens: 10
            }),
            roots: inputRequired.listRoots()
          }
        });
      }
      const said = sampled.result.content?.text ?? '';
      const text = `model said ${said}; roots ${roots.roots.map((root) => root.uri).join(',')}`;
      return { content: [{ type: 'text', text }] };
    }
  );
  server.registerTool(
    'regional',
    {
      description: 'Answers for a region',
      inputSchema: fromJsonSchema({
        type: 'object',
        properties: {
          region: { type: 'string', 'x-mcp-header': 'Region' },
          query: { type: 'string' }
        },
        required: ['region']
      })
    },
    async ({ region }) => ({ content: [{ type: 'text', text: `region ${region}` }] })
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
