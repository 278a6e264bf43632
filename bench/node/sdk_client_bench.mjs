#!/usr/bin/env node
// Calls per second of the MCP SDK's own client against a server, as a
// reference for the project's client measured in the same run.
//
//   node sdk_client_bench.mjs [options] URL
//   node sdk_client_bench.mjs [options] --stdio -- COMMAND [ARGS...]
//
// After the handshake and a short warm-up it makes --sequential N calls one
// after another, then --concurrent M calls with --in-flight K outstanding at
// a time; each phase also stops after --max-seconds. It prints one line per
// phase:
//
//   sdk_client_bench phase=sequential transport=http in_flight=1 calls=N errors=E seconds=S calls_per_s=R
//
// and exits with status 1 when a call failed. The SDK comes from
// tests/servers/node (scripts/setup.sh installs it).
import { createRequire } from 'node:module';
import { benchOptions, benchTransport, runPhases } from './client_bench_run.mjs';

const sdk = createRequire(new URL('../../tests/servers/node/package.json', import.meta.url));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = sdk('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');

const settings = benchOptions('sdk_client_bench');
const transport = benchTransport(settings, { StdioClientTransport, StreamableHTTPClientTransport });
const client = new Client({ name: 'sdk-client-bench', version: '1.0.0' });
await client.connect(transport);
await runPhases(client, settings);
