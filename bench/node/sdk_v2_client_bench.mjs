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
import { parseArgs } from 'node:util';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

const usage =
  'usage: sdk_v2_client_bench.mjs [--era legacy|auto|2026-07-28] [--tool NAME] [--arguments JSON] [--sequential N] [--concurrent M]\n' +
  '                               [--in-flight K] [--warmup W] [--max-seconds S] (URL | --stdio -- COMMAND [ARGS...])\n';

function fail(message) {
  process.stderr.write(`sdk_v2_client_bench: ${message}\n${usage}`);
  process.exit(2);
}

const separator = process.argv.indexOf('--');
const ownArgs = separator < 0 ? process.argv.slice(2) : process.argv.slice(2, separator);
const command = separator < 0 ? [] : process.argv.slice(separator + 1);

let parsed;
try {
  parsed = parseArgs({
    args: ownArgs,
    allowPositionals: true,
    options: {
      stdio: { type: 'boolean', default: false },
      era: { type: 'string', default: '2026-07-28' },
      tool: { type: 'string', default: 'echo' },
      arguments: { type: 'string', default: '{"text":"hello"}' },
      sequential: { type: 'string', default: '2000' },
      concurrent: { type: 'string', default: '5000' },
      'in-flight': { type: 'string', default: '64' },
      warmup: { type: 'string', default: '50' },
      'max-seconds': { type: 'string', default: '10' }
    }
  });
} catch (error) {
  fail(error.message);
}
const { values: opts, positionals } = parsed;

const count = (name) => {
  const n = Number(opts[name]);
  if (!Number.isInteger(n) || n < 0) fail(`--${name} takes a whole number`);
  return n;
};
const sequential = count('sequential');
const concurrent = count('concurrent');
const inFlight = Math.max(1, count('in-flight'));
const warmup = count('warmup');
const maxSeconds = Number(opts['max-seconds']);
if (!(maxSeconds > 0)) fail('--max-seconds takes a positive number');
let toolArguments;
try {
  toolArguments = JSON.parse(opts.arguments);
} catch {
  fail('--arguments takes a JSON object');
}

let transport;
let transportName;
if (opts.stdio) {
  if (command.length === 0 || positionals.length !== 0) fail('--stdio takes a command after --');
  transport = new StdioClientTransport({
    command: command[0],
    args: command.slice(1),
    env: process.env,
    stderr: 'inherit'
  });
  transportName = 'stdio';
} else {
  if (positionals.length !== 1 || command.length !== 0) fail('expected one URL');
  transport = new StreamableHTTPClientTransport(new URL(positionals[0]));
  transportName = 'http';
}

let mode;
if (opts.era === 'legacy' || opts.era === 'auto') mode = opts.era;
else if (/^\d{4}-\d{2}-\d{2}$/.test(opts.era)) mode = { pin: opts.era };
else fail('--era takes legacy, auto or a revision such as 2026-07-28');

const client = new Client(
  { name: 'sdk-v2-client-bench', version: '1.0.0' },
  { versionNegotiation: { mode } }
);
await client.connect(transport);
process.stdout.write(`sdk_client_bench era version=${client.getNegotiatedProtocolVersion() ?? '?'}\n`);

const call = { name: opts.tool, arguments: toolArguments };
let errors = 0;
let firstError;

async function callOnce() {
  try {
    const result = await client.callTool(call);
    if (result.isError) throw new Error(`tool reported an error: ${JSON.stringify(result.content)}`);
  } catch (error) {
    errors += 1;
    firstError ??= error;
  }
}

// Runs up to `total` calls with `width` outstanding, stopping early once
// `maxSeconds` have passed; returns how many were made and how long it took.
async function phase(total, width) {
  const start = process.hrtime.bigint();
  const stopAt = start + BigInt(Math.round(maxSeconds * 1e9));
  let started = 0;
  const worker = async () => {
    while (started < total && process.hrtime.bigint() < stopAt) {
      started += 1;
      await callOnce();
    }
  };
  await Promise.all(Array.from({ length: Math.min(width, total) }, worker));
  return { calls: started, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
}

function report(name, width, { calls, seconds }, errorsBefore) {
  const rate = seconds > 0 ? calls / seconds : 0;
  process.stdout.write(
    `sdk_client_bench phase=${name} transport=${transportName} in_flight=${width} calls=${calls} ` +
      `errors=${errors - errorsBefore} seconds=${seconds.toFixed(4)} calls_per_s=${rate.toFixed(1)}\n`
  );
}

await phase(warmup, 1);
let before = errors;
report('sequential', 1, await phase(sequential, 1), before);
before = errors;
report('concurrent', inFlight, await phase(concurrent, inFlight), before);

await client.close();
if (errors > 0) {
  process.stderr.write(`sdk_v2_client_bench: ${errors} calls failed; first: ${firstError?.message ?? firstError}\n`);
  process.exit(1);
}
