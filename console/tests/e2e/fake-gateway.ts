// Plays the gateway's channel routes and event stream for one owner's WhatsApp channel, with
// control routes that rotate the pairing code, complete the pairing or end it without a link, and
// one after which the connect answer carries no code, as from a gateway whose first code is still
// to come or which keeps a pairing it started for an earlier connect.

import { randomUUID } from 'node:crypto';
import { createServer, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface FakeGateway {
  url: string;
  close(): Promise<void>;
}

export async function startFakeGateway(port: number): Promise<FakeGateway> {
  const channel = { id: randomUUID(), name: 'WhatsApp', platform: 'WHATSAPP', status: 'CREATED' };
  let code = `2@${randomUUID()}`;
  let rotations = 0;
  let codeInAnswer = true;
  const listeners = new Set<ServerResponse>();

  const publish = (name: string, payload: unknown) => {
    const event = {
      id: randomUUID(),
      ownerId: 'owner',
      time: new Date().toISOString(),
      name,
      payload,
    };
    for (const listener of listeners) listener.write(`data: ${JSON.stringify(event)}\n\n`);
  };
  const json = (response: ServerResponse, status: number, body: unknown) => {
    response.writeHead(status, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify(body));
  };

  const server = createServer((request, response) => {
    const url = new URL(request.url ?? '/', 'http://localhost');
    const route = `${request.method} ${url.pathname}`;
    if (route === 'GET /api/events') {
      response.writeHead(200, { 'Content-Type': 'text/event-stream' });
      response.write(': connected\n\n');
      listeners.add(response);
      response.on('close', () => listeners.delete(response));
      return;
    }
    if (route === 'GET /api/channel/channels')
      return json(response, 200, { items: [channel], total: 1 });
    if (route === 'GET /api/channel/channels/resolve') {
      if (url.searchParams.get('platform') !== 'WHATSAPP')
        return json(response, 400, { code: 'VALIDATION_FAILED', message: 'validation failed' });
      return json(response, 200, { ...channel, created: false });
    }
    if (route === `POST /api/channel/channels/${channel.id}/connect`) {
      if (channel.status === 'CONNECTED')
        return json(response, 200, { id: channel.id, state: 'CONNECTED' });
      channel.status = 'CONNECTING';
      return json(response, 200, {
        id: channel.id,
        state: 'CONNECTING',
        ...(codeInAnswer ? { qrCode: code } : {}),
      });
    }
    if (route === `GET /api/channel/channels/${channel.id}`) return json(response, 200, channel);
    if (route === 'POST /_control/rotate') {
      rotations += 1;
      code = `2@rotated-${rotations}-${randomUUID()}`;
      publish('integration.channel_special_platform_event.received', {
        channelId: channel.id,
        eventName: 'channel.gateway.qr_code_updated',
        eventType: 'qr_code_updated',
        platform: 'WHATSAPP',
        payload: { code },
        ownerId: 'owner',
      });
      return json(response, 200, { code });
    }
    if (route === 'POST /_control/hold-code') {
      codeInAnswer = false;
      return json(response, 200, channel);
    }
    // The pairing's codes or time ran out: the channel is stored disconnected, and the next
    // connect starts a pairing of its own, with its first code.
    if (route === 'POST /_control/end-pairing') {
      channel.status = 'DISCONNECTED';
      code = `2@${randomUUID()}`;
      codeInAnswer = true;
      publish('integration.channel.disconnected', {
        channelId: channel.id,
        platform: 'WHATSAPP',
        ownerId: 'owner',
      });
      return json(response, 200, channel);
    }
    if (route === 'POST /_control/pair') {
      channel.status = 'CONNECTED';
      publish('integration.channel.connected', { channelId: channel.id });
      return json(response, 200, channel);
    }
    if (route === 'POST /_control/reset') {
      channel.status = 'CREATED';
      code = `2@${randomUUID()}`;
      codeInAnswer = true;
      return json(response, 200, channel);
    }
    if (route === 'GET /_control/state') return json(response, 200, { channel, code });
    json(response, 404, { code: 'NOT_FOUND', message: 'no such route' });
  });

  await new Promise<void>((resolve) => server.listen(port, '127.0.0.1', resolve));
  const bound = (server.address() as AddressInfo).port;
  return {
    url: `http://127.0.0.1:${bound}`,
    close: () =>
      new Promise((resolve) => {
        for (const listener of listeners) listener.destroy();
        server.close(() => resolve());
      }),
  };
}
