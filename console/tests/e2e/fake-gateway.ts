// Plays the gateway's channel routes and event stream for one owner's WhatsApp channel. A connect
// of a channel not yet linked starts a pairing, whose first code is in the answer and, as every
// later one, on the stream; a connect while it runs joins it and is answered its current code.
// Control routes rotate the code, complete the pairing or end it without a link, have the connect
// answer carry no code (as the gateway answers for a linked device that it connects again), and
// have every pairing start with the same code text, as the sandbox's service does for one device.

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
  // The first code of the pairing under way, or of the last one.
  let first = code;
  let rotations = 0;
  let pairing = false;
  let codeInAnswer = true;
  let sameFirstCode = false;
  const startPairing = () => {
    if (!sameFirstCode) first = `2@${randomUUID()}`;
    code = first;
  };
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
  const publishCode = () =>
    publish('integration.channel_special_platform_event.received', {
      channelId: channel.id,
      eventName: 'channel.gateway.qr_code_updated',
      eventType: 'qr_code_updated',
      platform: 'WHATSAPP',
      payload: { code },
      ownerId: 'owner',
    });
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
      if (!codeInAnswer) return json(response, 200, { id: channel.id, state: 'CONNECTING' });
      if (pairing)
        return json(response, 200, { id: channel.id, state: 'CONNECTING', qrCode: code });
      startPairing();
      pairing = true;
      json(response, 200, { id: channel.id, state: 'CONNECTING', qrCode: code });
      return publishCode();
    }
    if (route === `GET /api/channel/channels/${channel.id}`) return json(response, 200, channel);
    if (route === 'POST /_control/rotate') {
      rotations += 1;
      code = `2@rotated-${rotations}-${randomUUID()}`;
      publishCode();
      return json(response, 200, { code });
    }
    if (route === 'POST /_control/same-first-code') {
      sameFirstCode = true;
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
      codeInAnswer = true;
      pairing = false;
      publish('integration.channel.disconnected', {
        channelId: channel.id,
        platform: 'WHATSAPP',
        ownerId: 'owner',
      });
      return json(response, 200, channel);
    }
    if (route === 'POST /_control/pair') {
      channel.status = 'CONNECTED';
      pairing = false;
      publish('integration.channel.connected', { channelId: channel.id });
      return json(response, 200, channel);
    }
    if (route === 'POST /_control/reset') {
      channel.status = 'CREATED';
      code = first = `2@${randomUUID()}`;
      codeInAnswer = true;
      sameFirstCode = false;
      pairing = false;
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
