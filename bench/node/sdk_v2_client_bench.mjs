#!/usr/bin/env node
// Calls per second of the SDK v2 client (@modelcontextprotocol/client 2.x) against a server,
// as a reference for the project's client measured in the same run. The same options and
// output as sdk_client_bench.mjs (the v1 client), plus --era:
//
//   node sdk_v2_client_bench.mjs [--era legacy|auto|2026-07-28] [options] URL
//   node sdk_v2_client_bench.mjs [--era ...] [options] --stdio -- COMMAND [ARGS...]
//
// --era 2026-07-28 (the default) pins the client to that revision; legacy is its plain
// initialize handshake; auto probes with server/discover. Besides the two phase lines it prints
//
//   sdk_client_bench era version=V
//
// with the revision the client speaks. The package comes from bench/node (npm install there).
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { benchOptions, benchTransport, runPhases } from './client_bench_run.mjs';

const settings = benchOptions('sdk_v2_client_bench', '[--era legacy|auto|2026-07-28] ', {
  era: { type: 'string', default: '2026-07-28' }
});
const era = settings.opts.era;
let mode;
if (era === 'legacy' || era === 'auto') mode = era;
else if (/^\d{4}-\d{2}-\d{2}$/.test(era)) mode = { pin: era };
else settings.fail('--era takes legacy, auto or a revision such as 2026-07-28');

const transport = benchTransport(settings, { StdioClientTransport, StreamableHTTPClientTransport });
const client = new Client(
  { name: 'sdk-v2-client-bench', version: '1.0.0' },
  { versionNegotiation: { mode } }
);
await client.connect(transport);
process.stdout.write(`sdk_client_bench era version=${client.getNegotiatedProtocolVersion() ?? '?'}\n`);
await runPhases(client, settings);
