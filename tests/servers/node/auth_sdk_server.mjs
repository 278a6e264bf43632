#!/usr/bin/env node
// An MCP server protected by the SDK's own authorization pieces, on 127.0.0.1 only: the SDK's
// authorization-server router over its demo in-memory provider (dynamic registration, PKCE,
// auto-approval), its bearer-token middleware in front of a stateless MCP endpoint at /mcp, and
// its protected-resource metadata. Prints "listening http://127.0.0.1:PORT/mcp" once it accepts
// connections.
//
//   node auth_sdk_server.mjs [--expires-in S] [--legacy]
//
// --expires-in S   access tokens live S seconds (default 3600); every grant also hands out a
//                  refresh token, which the demo provider lacks.
// --legacy         a server of the 2025-03-26 revision: no protected-resource metadata, and
//                  401 challenges without resource_metadata; the authorization server is at the
//                  MCP server's origin.
// POST /control/require-scope?scope=S  from then on /mcp also requires scope S (step-up).
// GET /stats       {"registrations", "authorizations", "codeTokens", "refreshes", "mcpRequests",
//                   "resources"}: what the client did, resources as sent in token requests.
import { randomUUID } from 'node:crypto';
import { parseArgs } from 'node:util';

import express from 'express';
import { DemoInMemoryAuthProvider } from '@modelcontextprotocol/sdk/examples/server/demoInMemoryOAuthProvider.js';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { mcpAuthRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';

const { values: opts } = parseArgs({
  options: {
    'expires-in': { type: 'string', default: '3600' },
    legacy: { type: 'boolean', default: false }
  },
  strict: true
});
const expiresIn = Number(opts['expires-in']);

const stats = {
  registrations: 0,
  authorizations: 0,
  codeTokens: 0,
  refreshes: 0,
  mcpRequests: 0,
  resources: []
};
const required = ['mcp:tools'];

// The demo provider, with refresh tokens and a configurable lifetime.
class Provider extends DemoInMemoryAuthProvider {
  constructor() {
    super();
    this.refreshTokens = new Map();
    const register = this.clientsStore.registerClient.bind(this.clientsStore);
    this.clientsStore.registerClient = async (client) => {
      stats.registrations += 1;
      return register(client);
    };
  }

  async authorize(client, params, res) {
    stats.authorizations += 1;
    return super.authorize(client, params, res);
  }

  issue(clientId, scopes, resource) {
    const token = randomUUID();
    this.tokens.set(token, {
      token,
      clientId,
      scopes,
      expiresAt: Date.now() + expiresIn * 1000,
      resource,
      type: 'access'
    });
    const refresh = randomUUID();
    this.refreshTokens.set(refresh, { clientId, scopes, resource });
    return {
      access_token: token,
      token_type: 'bearer',
      expires_in: expiresIn,
      refresh_token: refresh,
      scope: scopes.join(' ')
    };
  }

  async exchangeAuthorizationCode(client, code, verifier, redirectUri, resource) {
    const data = this.codes.get(code);
    if (!data) throw new Error('Invalid authorization code');
    this.codes.delete(code);
    stats.codeTokens += 1;
    stats.resources.push(String(resource ?? ''));
    return this.issue(client.client_id, data.params.scopes || [], resource);
  }

  async exchangeRefreshToken(client, refreshToken, scopes, resource) {
    const data = this.refreshTokens.get(refreshToken);
    if (!data || data.clientId !== client.client_id) throw new Error('Invalid refresh token');
    this.refreshTokens.delete(refreshToken);
    stats.refreshes += 1;
    stats.resources.push(String(resource ?? ''));
    return this.issue(client.client_id, data.scopes, resource ?? data.resource);
  }
}

const app = express();
const server = app.listen(0, '127.0.0.1');
await new Promise((resolve, reject) => {
  server.once('listening', resolve);
  server.once('error', reject);
});
const origin = `http://127.0.0.1:${server.address().port}`;
const mcpUrl = new URL(`${origin}/mcp`);
const provider = new Provider();

app.get('/stats', (req, res) => res.json(stats));
app.post('/control/require-scope', (req, res) => {
  required.push(String(req.query.scope));
  res.json({ required });
});
if (opts.legacy) {
  app.use('/.well-known/oauth-protected-resource', (req, res) => res.status(404).end());
}
app.use(
  mcpAuthRouter({
    provider,
    issuerUrl: new URL(origin),
    resourceServerUrl: mcpUrl,
    scopesSupported: ['mcp:tools', 'mcp:admin']
  })
);

const metadataUrl = opts.legacy ? undefined : `${origin}/.well-known/oauth-protected-resource/mcp`;
app.use('/mcp', (req, res, next) => {
  stats.mcpRequests += 1;
  requireBearerAuth({
    verifier: provider,
    requiredScopes: [...required],
    resourceMetadataUrl: metadataUrl,
    expectedResource: mcpUrl
  })(req, res, next);
});
app.post('/mcp', express.json(), async (req, res) => {
  const mcp = new McpServer({ name: 'auth-sdk-test', version: '1.0.0' });
  mcp.tool('whoami', async () => ({ content: [{ type: 'text', text: req.auth.clientId }] }));
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: undefined,
    enableJsonResponse: true
  });
  res.on('close', () => transport.close());
  await mcp.connect(transport);
  await transport.handleRequest(req, res, req.body);
});

process.stdout.write(`listening ${mcpUrl.href}\n`);
const stop = () => {
  server.close();
  server.closeAllConnections();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
