#!/usr/bin/env node
// An independent authorization server (oidc-provider, issuer at /oidc, so its metadata is found
// only by the OpenID path-appending form) in front of an MCP resource server built from the
// SDK's pieces (bearer middleware, protected-resource metadata), on 127.0.0.1 only. Prints
// "listening http://127.0.0.1:PORT/mcp" once it accepts connections.
//
//   AUTH_PUBLIC_KEY_PEM=... node auth_oidc_server.mjs [--redirect-uri URI] [--dpop-nonce]
//
// DPoP (RFC 9449): the provider binds tokens to a proof's key as it does by default; the MCP
// server takes "Authorization: DPoP" with a proof checked against the request (htm, htu, ath)
// and the token's key. With --dpop-nonce both ask for a nonce of their own first.
//
// Clients known beforehand:
//   app-basic / app-secret     authorization code + refresh, client_secret_basic, --redirect-uri
//   app-post / app-secret      the same with client_secret_post
//   machine-basic / machine-secret  client credentials, client_secret_basic
//   machine-jwt                client credentials, private_key_jwt with AUTH_PUBLIC_KEY_PEM (ES256)
//   workload                   the JWT bearer grant (RFC 7523 2.1) alone, no client authentication:
//                              an ES256 assertion by AUTH_PUBLIC_KEY_PEM's key, audience the issuer
// Dynamic registration is open. The person's interaction is approved at once: the interaction
// page logs "test-user" in, then grants every scope asked for. Access tokens are opaque, bound to the MCP resource with scope mcp:tools.
// GET /stats  {"mcpRequests", "authorizedRequests", "dpopRequests", "workloadGrants", "lastClient"}.
import { createHash, createPublicKey, randomBytes } from 'node:crypto';
import { parseArgs } from 'node:util';

import express from 'express';
import { calculateJwkThumbprint, EmbeddedJWK, jwtVerify } from 'jose';
import Provider from 'oidc-provider';
import { mcpAuthMetadataRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';

const { values: opts } = parseArgs({
  options: {
    'redirect-uri': { type: 'string', default: 'http://127.0.0.1:9/callback' },
    'dpop-nonce': { type: 'boolean', default: false }
  },
  strict: true
});

const app = express();
const server = app.listen(0, '127.0.0.1');
await new Promise((resolve, reject) => {
  server.once('listening', resolve);
  server.once('error', reject);
});
const origin = `http://127.0.0.1:${server.address().port}`;
const issuer = `${origin}/oidc`;
const mcpUrl = new URL(`${origin}/mcp`);
const stats = {
  mcpRequests: 0,
  authorizedRequests: 0,
  dpopRequests: 0,
  workloadGrants: 0,
  lastClient: ''
};

const clients = [
  {
    client_id: 'app-basic',
    client_secret: 'app-secret',
    grant_types: ['authorization_code', 'refresh_token'],
    redirect_uris: [opts['redirect-uri']],
    token_endpoint_auth_method: 'client_secret_basic'
  },
  {
    client_id: 'app-post',
    client_secret: 'app-secret',
    grant_types: ['authorization_code', 'refresh_token'],
    redirect_uris: [opts['redirect-uri']],
    token_endpoint_auth_method: 'client_secret_post'
  },
  {
    client_id: 'machine-basic',
    client_secret: 'machine-secret',
    grant_types: ['client_credentials'],
    redirect_uris: [],
    response_types: [],
    token_endpoint_auth_method: 'client_secret_basic'
  }
];
const jwtBearer = 'urn:ietf:params:oauth:grant-type:jwt-bearer';
if (process.env.AUTH_PUBLIC_KEY_PEM) {
  clients.push({
    client_id: 'workload',
    grant_types: [jwtBearer],
    redirect_uris: [],
    response_types: [],
    token_endpoint_auth_method: 'none'
  });
  const jwk = createPublicKey(process.env.AUTH_PUBLIC_KEY_PEM).export({ format: 'jwk' });
  clients.push({
    client_id: 'machine-jwt',
    grant_types: ['client_credentials'],
    redirect_uris: [],
    response_types: [],
    token_endpoint_auth_method: 'private_key_jwt',
    token_endpoint_auth_signing_alg: 'ES256',
    jwks: { keys: [{ ...jwk, alg: 'ES256', use: 'sig' }] }
  });
}

const provider = new Provider(issuer, {
  clients,
  cookies: { keys: ['auth-oidc-test-cookie-key'] },
  scopes: ['openid', 'offline_access', 'mcp:tools'],
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id }) }),
  interactions: { url: (ctx, interaction) => `/oidc/interaction/${interaction.uid}` },
  features: {
    devInteractions: { enabled: false },
    registration: { enabled: true },
    clientCredentials: { enabled: true },
    dPoP: {
      enabled: true,
      nonceSecret: randomBytes(32),
      requireNonce: () => opts['dpop-nonce']
    },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => mcpUrl.href,
      useGrantedResource: () => true,
      getResourceServerInfo: () => ({
        scope: 'mcp:tools',
        audience: mcpUrl.href,
        accessTokenTTL: 3600,
        accessTokenFormat: 'opaque'
      })
    }
  },
  // Every grant that may be refreshed is, whatever the prompt.
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token')
});

// Workload identity: the assertion is the grant; the token is a client credentials one, bound
// to the MCP resource as every token here is.
if (process.env.AUTH_PUBLIC_KEY_PEM) {
  const workloadKey = createPublicKey(process.env.AUTH_PUBLIC_KEY_PEM);
  provider.registerGrantType(
    jwtBearer,
    async (ctx) => {
      const { assertion } = ctx.oidc.params;
      try {
        await jwtVerify(String(assertion || ''), workloadKey, {
          audience: issuer,
          algorithms: ['ES256']
        });
      } catch {
        ctx.status = 400;
        ctx.body = { error: 'invalid_grant', error_description: 'assertion not accepted' };
        return;
      }
      stats.workloadGrants += 1;
      const token = new provider.ClientCredentials({ client: ctx.oidc.client, scope: 'mcp:tools' });
      token.setAudience(mcpUrl.href);
      ctx.body = {
        access_token: await token.save(),
        token_type: 'Bearer',
        expires_in: token.expiration,
        scope: token.scope
      };
    },
    ['assertion', 'scope', 'resource']
  );
}

app.get('/stats', (req, res) => res.json(stats));
app.get('/oidc/interaction/:uid', async (req, res, next) => {
  try {
    const details = await provider.interactionDetails(req, res);
    let result;
    if (details.prompt.name === 'login') {
      result = { login: { accountId: 'test-user' } };
    } else {
      // Consent: a grant of everything asked for, as the person's "allow" would make it.
      const grant = details.grantId
        ? await provider.Grant.find(details.grantId)
        : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
      const missing = details.prompt.details;
      if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
      for (const [resource, scopes] of Object.entries(missing.missingResourceScopes || {})) {
        grant.addResourceScope(resource, scopes.join(' '));
      }
      result = { consent: { grantId: await grant.save() } };
    }
    await provider.interactionFinished(req, res, result, { mergeWithLastSubmission: true });
  } catch (error) {
    next(error);
  }
});
app.use('/oidc', provider.callback());

app.use(
  mcpAuthMetadataRouter({
    oauthMetadata: {
      issuer,
      authorization_endpoint: `${issuer}/auth`,
      token_endpoint: `${issuer}/token`,
      response_types_supported: ['code']
    },
    resourceServerUrl: mcpUrl,
    scopesSupported: ['mcp:tools']
  })
);

// Opaque tokens are looked up in the provider itself, as introspection would.
const verifier = {
  async verifyAccessToken(token) {
    const found =
      (await provider.AccessToken.find(token)) || (await provider.ClientCredentials.find(token));
    if (!found) throw new (await import('@modelcontextprotocol/sdk/server/auth/errors.js')).InvalidTokenError('Unknown token');
    return {
      token,
      clientId: found.clientId,
      scopes: (found.scope || '').split(' ').filter(Boolean),
      expiresAt: found.exp,
      resource: found.aud ? new URL(Array.isArray(found.aud) ? found.aud[0] : found.aud) : undefined
    };
  }
};
app.use('/mcp', (req, res, next) => {
  stats.mcpRequests += 1;
  next();
});
// A DPoP-bound token counts only with a proof for this request by the token's own key; it then
// goes on as a bearer token would.
const resourceNonce = `rs-${randomBytes(8).toString('hex')}`;
app.use('/mcp', async (req, res, next) => {
  const authorization = req.headers.authorization || '';
  const refuse = (error) => {
    res.set('WWW-Authenticate', `DPoP error="${error}", algs="ES256"`);
    res.status(401).json({ error });
  };
  if (!authorization.startsWith('DPoP ')) {
    // A bound token sent as a bearer token is refused (RFC 9449 7.2).
    if (authorization.startsWith('Bearer ')) {
      const found = await provider.AccessToken.find(authorization.slice(7));
      if (found && found.jkt) return refuse('invalid_token');
    }
    return next();
  }
  const token = authorization.slice(5);
  try {
    const { payload, protectedHeader } = await jwtVerify(String(req.headers.dpop), EmbeddedJWK, {
      typ: 'dpop+jwt',
      algorithms: ['ES256']
    });
    const found = await provider.AccessToken.find(token);
    const htu = `${origin}${req.originalUrl.split('?')[0]}`;
    const ath = createHash('sha256').update(token).digest('base64url');
    if (
      !found ||
      !found.jkt ||
      payload.htm !== req.method ||
      payload.htu !== htu ||
      payload.ath !== ath ||
      (await calculateJwkThumbprint(protectedHeader.jwk)) !== found.jkt
    ) {
      return refuse('invalid_token');
    }
    if (opts['dpop-nonce'] && payload.nonce !== resourceNonce) {
      res.set('DPoP-Nonce', resourceNonce);
      return refuse('use_dpop_nonce');
    }
  } catch {
    return refuse('invalid_dpop_proof');
  }
  stats.dpopRequests += 1;
  req.headers.authorization = `Bearer ${token}`;
  next();
});
app.use(
  '/mcp',
  requireBearerAuth({
    verifier,
    requiredScopes: ['mcp:tools'],
    resourceMetadataUrl: `${origin}/.well-known/oauth-protected-resource/mcp`,
    expectedResource: mcpUrl
  })
);
app.post('/mcp', express.json(), async (req, res) => {
  stats.authorizedRequests += 1;
  stats.lastClient = req.auth.clientId;
  const mcp = new McpServer({ name: 'auth-oidc-test', version: '1.0.0' });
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
