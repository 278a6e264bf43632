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
import { parseArgs } from 'node:util';

const sdk = createRequire(new URL('../../tests/servers/node/package.json', import.meta.url));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = sdk('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');

const usage =
  'usage: sdk_client_bench.mjs [--tool NAME] [--arguments JSON] [--sequential N] [--concurrent M]\n' +
  '                            [--in-flight K] [--warmup W] [--max-seconds S] (URL | --stdio -- COMMAND [ARGS...])\n';

function fail(message) {
  process.stderr.write(`sdk_client_bench: ${message}\n${usage}`);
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

const client = new Client({ name: 'sdk-client-bench', version: '1.0.0' });
await client.connect(transport);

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
  process.stderr.write(`sdk_client_bench: ${errors} calls failed; first: ${firstError?.message ?? firstError}\n`);
  process.exit(1);
}
