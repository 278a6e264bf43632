// What the SDK client benchmarks share: their options, the timed phases and the lines they
// print. Each script brings its own client and transports.
import { parseArgs } from 'node:util';

const commonUsage =
  '[--tool NAME] [--arguments JSON] [--sequential N] [--concurrent M]\n' +
  '    [--in-flight K] [--warmup W] [--max-seconds S] (URL | --stdio -- COMMAND [ARGS...])\n';

// The command line of script `name`, with `extra` options of its own (parseArgs form) named in
// `extraUsage`; exits with status 2 and the usage on a bad one.
export function benchOptions(name, extraUsage = '', extra = {}) {
  const usage = `usage: ${name}.mjs ${extraUsage}${commonUsage}`;
  const fail = (message) => {
    process.stderr.write(`${name}: ${message}\n${usage}`);
    process.exit(2);
  };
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
        'max-seconds': { type: 'string', default: '10' },
        ...extra
      }
    });
  } catch (error) {
    fail(error.message);
  }
  const { values: opts, positionals } = parsed;
  const count = (option) => {
    const n = Number(opts[option]);
    if (!Number.isInteger(n) || n < 0) fail(`--${option} takes a whole number`);
    return n;
  };
  const settings = {
    name,
    opts,
    fail,
    sequential: count('sequential'),
    concurrent: count('concurrent'),
    inFlight: Math.max(1, count('in-flight')),
    warmup: count('warmup'),
    maxSeconds: Number(opts['max-seconds'])
  };
  if (!(settings.maxSeconds > 0)) fail('--max-seconds takes a positive number');
  try {
    settings.toolArguments = JSON.parse(opts.arguments);
  } catch {
    fail('--arguments takes a JSON object');
  }
  if (opts.stdio) {
    if (command.length === 0 || positionals.length !== 0) fail('--stdio takes a command after --');
    settings.transportName = 'stdio';
    settings.command = command;
  } else {
    if (positionals.length !== 1 || command.length !== 0) fail('expected one URL');
    settings.transportName = 'http';
    settings.url = new URL(positionals[0]);
  }
  return settings;
}

// The transport the options ask for, from the script's own transport classes.
export function benchTransport(settings, { StdioClientTransport, StreamableHTTPClientTransport }) {
  if (settings.transportName === 'stdio') {
    return new StdioClientTransport({
      command: settings.command[0],
      args: settings.command.slice(1),
      env: process.env,
      stderr: 'inherit'
    });
  }
  return new StreamableHTTPClientTransport(settings.url);
}

// After a short warm-up, --sequential calls one after another, then --concurrent calls with
// --in-flight outstanding; each phase also stops after --max-seconds. Prints a line per phase,
// closes the client, and exits with status 1 when a call failed.
export async function runPhases(client, settings) {
  const call = { name: settings.opts.tool, arguments: settings.toolArguments };
  let errors = 0;
  let firstError;
  const callOnce = async () => {
    try {
      const result = await client.callTool(call);
      if (result.isError) throw new Error(`tool reported an error: ${JSON.stringify(result.content)}`);
    } catch (error) {
      errors += 1;
      firstError ??= error;
    }
  };
  const phase = async (total, width) => {
    const start = process.hrtime.bigint();
    const stopAt = start + BigInt(Math.round(settings.maxSeconds * 1e9));
    let started = 0;
    const worker = async () => {
      while (started < total && process.hrtime.bigint() < stopAt) {
        started += 1;
        await callOnce();
      }
    };
    await Promise.all(Array.from({ length: Math.min(width, total) }, worker));
    return { calls: started, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
  };
  const report = (name, width, { calls, seconds }, errorsBefore) => {
    const rate = seconds > 0 ? calls / seconds : 0;
    process.stdout.write(
      `sdk_client_bench phase=${name} transport=${settings.transportName} in_flight=${width} calls=${calls} ` +
        `errors=${errors - errorsBefore} seconds=${seconds.toFixed(4)} calls_per_s=${rate.toFixed(1)}\n`
    );
  };

  await phase(settings.warmup, 1);
  let before = errors;
  report('sequential', 1, await phase(settings.sequential, 1), before);
  before = errors;
  report('concurrent', settings.inFlight, await phase(settings.concurrent, settings.inFlight), before);

  await client.close();
  if (errors > 0) {
    process.stderr.write(
      `${settings.name}: ${errors} calls failed; first: ${firstError?.message ?? firstError}\n`
    );
    process.exit(1);
  }
}
