// The daemon's side of the real gateway: the relay of its routes and of its integration events.

import { createInterface } from 'node:readline';
import { Readable } from 'node:stream';
import { setTimeout as sleep } from 'node:timers/promises';

import { Refusal, send } from './http.js';

export const OWNER_ID = '0b5e7c1a-6f0d-4c57-9a3e-5d2f8e41c6b9';

const RECONNECT_MS = 250;
const LOOKUP_TIMEOUT_MS = 2000;
const DATA_FIELD = 'data:';
const CONNECT_TARGET = /^channel\/channels\/[^/?]+\/connect$/;
const QR_EVENT = 'integration.channel_special_platform_event.received';

function qrCodeOf(connectAnswer) {
  try {
    return JSON.parse(connectAnswer).qrCode;
  } catch {
    return undefined;
  }
}

export class Gateway {
  /** Whether the gateway's event stream is open right now. */
  following = false;

  /**
   * The QR code that the console shows while it pairs: that of the last connect answer relayed,
   * or a newer one from the event stream. Nothing when the last answer carried none.
   */
  pairingCode;

  #baseUrl;
  #closing = new AbortController();

  /** Hands every integration event to `onEvent` until `close`, outlasting restarts of the gateway. */
  constructor(url, onEvent) {
    this.#baseUrl = `${url}/api/`;
    this.#follow(onEvent);
  }

  close() {
    this.#closing.abort();
  }

  async relay({ method, bytes }, target, response) {
    let answer;
    try {
      answer = await this.#fetch(target, { method, body: bytes.length > 0 ? bytes : undefined });
    } catch {
      throw new Refusal(502, 'GATEWAY_UNAVAILABLE');
    }
    const body = Buffer.from(await answer.arrayBuffer());
    if (method === 'POST' && answer.ok && CONNECT_TARGET.test(target)) {
      this.pairingCode = qrCodeOf(body);
    }
    send(response, answer.status, answer.headers.get('content-type') ?? 'application/json', body);
  }

  /** The owner's connected channel, or nothing when there is none or the gateway is away. */
  async connectedChannel() {
    try {
      const signal = AbortSignal.timeout(LOOKUP_TIMEOUT_MS);
      const { items } = await (await this.#fetch('channel/channels', { signal })).json();
      return items.find((channel) => channel.status === 'CONNECTED');
    } catch {
      return undefined;
    }
  }

  #fetch(target, options) {
    const headers = { 'X-Owner-Id': OWNER_ID, 'Content-Type': 'application/json' };
    return fetch(this.#baseUrl + target, { ...options, headers });
  }

  async #follow(onEvent) {
    while (!this.#closing.signal.aborted) {
      await this.#readEvents(onEvent).catch(() => {});
      this.following = false;
      await sleep(RECONNECT_MS);
    }
  }

  // The gateway writes each event as one "data:" line.
  async #readEvents(onEvent) {
    const answer = await this.#fetch('events', { signal: this.#closing.signal });
    this.following = answer.ok;

    const input = Readable.fromWeb(answer.body).on('error', () => {});
    for await (const line of createInterface({ input })) {
      if (!line.startsWith(DATA_FIELD)) continue;
      const event = JSON.parse(line.slice(DATA_FIELD.length));
      const { eventType, payload } = event.payload ?? {};
      if (event.name === QR_EVENT && eventType === 'qr_code_updated') {
        this.pairingCode = payload?.code;
      }
      if (event.name?.startsWith('integration.')) onEvent(event);
    }
  }
}
