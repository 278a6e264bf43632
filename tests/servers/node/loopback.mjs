// Preload (node --import ./loopback.mjs ...) that keeps a server which would
// listen on every interface on 127.0.0.1 instead, and announces its port.
//
// Every TCP listen binds 127.0.0.1, whatever host it asked for; sockets on a
// path are left alone. The first TCP server to listen prints one line
// "listening http://127.0.0.1:PORT/mcp" on stdout, so a caller can start it
// with PORT=0 and learn the port it got. Console output of the server itself
// goes to stderr, so that line is all stdout carries.
import net from 'node:net';
import { format } from 'node:util';

const LOOPBACK = '127.0.0.1';

const toStderr = (...args) => process.stderr.write(format(...args) + '\n');
console.log = toStderr;
console.info = toStderr;
console.debug = toStderr;

const portOf = (value) => {
  const n = typeof value === 'number' ? value : typeof value === 'string' && /^\d+$/.test(value) ? Number(value) : NaN;
  return Number.isInteger(n) ? n : undefined;
};

let announced = false;
const originalListen = net.Server.prototype.listen;

net.Server.prototype.listen = function (...args) {
  const callback = typeof args.at(-1) === 'function' ? args.pop() : undefined;
  const [first, ...rest] = args;
  let options;
  if (first !== null && typeof first === 'object' && !(first instanceof net.Server) && first.path === undefined &&
      first.fd === undefined && first._handle === undefined && first.handle === undefined) {
    options = { ...first, host: LOOPBACK };
  } else if (first === undefined || first === null || portOf(first) !== undefined) {
    // listen(port[, host][, backlog]): the host is replaced, a backlog kept.
    const backlog = rest.find((value) => typeof value === 'number');
    options = { port: portOf(first) ?? 0, host: LOOPBACK };
    if (backlog !== undefined) options.backlog = backlog;
  }
  if (options === undefined) return originalListen.call(this, ...args, ...(callback ? [callback] : []));

  this.once('listening', () => {
    const address = this.address();
    if (announced || address === null || typeof address !== 'object') return;
    announced = true;
    process.stdout.write(`listening http://${LOOPBACK}:${address.port}/mcp\n`);
  });
  return originalListen.call(this, options, ...(callback ? [callback] : []));
};
