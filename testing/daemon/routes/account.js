// The account service: its sign-in pages, the one-time code and the device token.

import { randomUUID } from 'node:crypto';

import { refuseUnless, send } from '../http.js';

const CALLBACK_PATH = '/v1/cloud/desktop-callback';
const IDENTITY_PROVIDERS = new Map([
  ['github', 'GitHub'],
  ['google', 'Google'],
]);

// Nothing that a caller sent may be passed in: the texts are not escaped.
function sendPage(response, { title, text, action, href }) {
  const page = `<!doctype html>
<html lang="en">
<meta charset="utf-8">
<title>${title}</title>
<style>
  body { max-width: 26rem; margin: 20vh auto; font: 16px/1.5 system-ui; text-align: center; }
  a { display: inline-block; padding: 12px 24px; border-radius: 24px; background: #18181b;
      color: #fff; text-decoration: none; }
</style>
<h1>${title}</h1>
<p>${text}</p>
<a href="${href}">${action}</a>`;
  send(response, 200, 'text/html; charset=utf-8', page);
}

function signInPage(_world, { query }, response) {
  const provider = IDENTITY_PROVIDERS.get(query.provider);
  refuseUnless(provider && query.callbackURL === CALLBACK_PATH, 'INVALID_REQUEST');
  sendPage(response, {
    title: 'Stand-in sign-in',
    text: `This page takes the place of ${provider}. It lets anyone in.`,
    action: 'Sign in',
    href: CALLBACK_PATH,
  });
}

function callbackPage(world, _request, response) {
  const code = randomUUID();
  world.signInCodes.add(code);
  sendPage(response, {
    title: 'Signed in',
    text: 'Go back to the application to finish.',
    action: 'Open Ostrel',
    href: `ostrel://auth/callback?code=${code}`,
  });
}

function exchange(world, { body }) {
  refuseUnless(world.signInCodes.delete(body.code), 'DEVICE_CODE_INVALID');
  const token = randomUUID();
  world.deviceTokens.add(token);
  return { token };
}

function revoke(world, { headers }) {
  const token = headers.authorization?.replace(/^Bearer /, '');
  refuseUnless(world.deviceTokens.delete(token), 'DEVICE_TOKEN_INVALID', 401);
}

export const accountRoutes = {
  'GET /api/auth/sign-in/social': signInPage,
  [`GET ${CALLBACK_PATH}`]: callbackPage,
  'POST /v1/cloud/devices/exchange': exchange,
  'POST /v1/cloud/devices/revoke': revoke,

  'POST /v1/session/cloud-token': (world, { body }) =>
    refuseUnless(world.deviceTokens.has(body.token), 'DEVICE_TOKEN_INVALID', 401),

  'GET /v1/ui/account': () => ({
    security: { hasPassword: true, lastPasswordChangeAt: null, twoFactorEnabled: false },
  }),
};
