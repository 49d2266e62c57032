// Everything that the stand-in knows, and the changes that several routes share.

import { randomUUID } from 'node:crypto';

import { demoData } from './data/demo.js';
import { newEntry, timeText } from './data/records.js';
import { Gateway, OWNER_ID } from './gateway.js';
import { EventStream, found } from './http.js';

const DATA_SETS = {
  demo: demoData,
  empty: () => ({ channelStatus: undefined, workspaces: [], threads: [] }),
};

export class World {
  events = new EventStream();

  constructor({ dataDir, ...settings }) {
    this.dataDir = dataDir;
    this.reset(settings);
  }

  reset({ data = 'demo', gatewayUrl = this.gatewayUrl }) {
    if (!Object.hasOwn(DATA_SETS, data)) throw new Error(`no data set is called "${data}"`);
    Object.assign(this, DATA_SETS[data]());

    this.channelId = randomUUID();
    this.terminals = new Map();
    this.signInCodes = new Set();
    this.deviceTokens = new Set();
    this.requests = [];
    this.cannedAnswers = [];
    this.heldGatewayEvents = null;

    this.gateway?.close();
    this.gatewayUrl = gatewayUrl;
    this.gateway = new Gateway(gatewayUrl, (event) => this.relayGatewayEvent(event));
  }

  /** Passes a gateway's event on to the console, or keeps it while a test holds them back. */
  relayGatewayEvent(event) {
    if (this.heldGatewayEvents) this.heldGatewayEvents.push(event);
    else this.events.publish(event);
  }

  /**
   * Holds the gateway's events back from now on, passing on the `pass` oldest of those held, or
   * stops holding them and passes on all that were held, oldest first.
   */
  holdGatewayEvents({ held, pass = 0 }) {
    const waiting = this.heldGatewayEvents ?? [];
    const passing = held ? waiting.splice(0, pass) : waiting;
    this.heldGatewayEvents = held ? waiting : null;
    for (const event of passing) this.events.publish(event);
  }

  emit(name, payload) {
    this.events.publish({ name, ownerId: OWNER_ID, payload });
  }

  /** The gateway's connected channel where there is one, else the made-up one, if any. */
  async channels() {
    const real = await this.gateway.connectedChannel();
    const status = real?.status ?? this.channelStatus;
    return status ? [{ channelId: real?.id ?? this.channelId, kind: 'WHATSAPP', status }] : [];
  }

  async connectedChannels() {
    return (await this.channels()).filter((channel) => channel.status === 'CONNECTED');
  }

  thread(threadId) {
    const thread = this.threads.find((candidate) => candidate.threadId === threadId);
    return found(thread, 'THREAD_NOT_FOUND');
  }

  issue(issueId) {
    const hasId = (issue) => issue.issueId === issueId;
    const thread = this.threads.find((candidate) => candidate.issues.some(hasId));
    return { thread: found(thread, 'ISSUE_NOT_FOUND'), issue: thread.issues.find(hasId) };
  }

  terminal(issueId) {
    if (!this.terminals.has(issueId)) this.terminals.set(issueId, new EventStream());
    return this.terminals.get(issueId);
  }

  addEntry(thread, fields) {
    thread.transcript.push(newEntry({ at: timeText(), ...fields }));
  }
}
