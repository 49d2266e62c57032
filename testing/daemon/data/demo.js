// A working day with a thread in each state, so that every screen has something to show.

import { storefrontArtifacts } from './artifacts.js';
import {
  CONTACTS,
  newEntry,
  newIssue,
  newLoop,
  newParticipant,
  newStop,
  newThread,
  newWorkspace,
  timeText,
} from './records.js';

const LONG_TRANSCRIPT_ENTRIES = 400;
const WORKDAYS = ['MONDAY', 'TUESDAY', 'WEDNESDAY', 'THURSDAY', 'FRIDAY'];

/** Rows are [minutes ago, kind, text, issue]. */
function transcript(rows) {
  return rows.map(([minutesAgo, kind, text, issue]) =>
    newEntry({
      at: timeText(minutesAgo),
      kind,
      text,
      issueId: issue?.issueId,
      provider: kind === 'SYSTEM' ? 'CLAUDE_CODE' : undefined,
    }),
  );
}

function issue(key, title, status, meta, lines = []) {
  const terminalLog = lines.map((line) => ({ at: timeText(5), line }));
  return newIssue({ key, title, status, meta, terminalLog });
}

function storefrontThread(workspace) {
  const coupon = issue('SHOP-142', 'Coupon field rejects lowercase codes', 'WORKING', '6 min', [
    'git switch -c fix/coupon-case',
    "Switched to a new branch 'fix/coupon-case'",
    'Reading src/checkout/coupon.ts',
    'Editing src/checkout/coupon.ts (+4 −1)',
    'npm test -- checkout',
    ' ✓ checkout/totals.test.ts (18 tests) 212ms',
    ' ✓ checkout/coupon.test.ts (9 tests) 87ms',
  ]);
  const images = issue('SHOP-141', 'Lazy-load the product grid images', 'WORKING', '24 min');
  const banner = issue('SHOP-138', 'Free-shipping banner on the cart', 'COMPLETED', '3 files');
  const footer = issue('SHOP-120', 'Update the footer links', 'COMPLETED');

  return newThread({
    contact: CONTACTS[0],
    workspace,
    mentionGate: { enabled: true, tag: '@ostrel' },
    participants: [
      newParticipant('Ana Martins', 'Group admin', true),
      newParticipant('Bruno Lima', 'Group member', true),
      newParticipant('Carla Souza', 'Group member', false),
    ],
    issues: [coupon, images, banner, { ...footer, archived: true }],
    artifacts: storefrontArtifacts(banner.issueId),
    transcript: transcript([
      [95, 'CONTACT', '@ostrel can we get a free-shipping banner on the cart page?', banner],
      [94, 'ACTION', 'Opened SHOP-138 in acme-storefront', banner],
      [72, 'SYSTEM', 'The banner is in. It shows how much is left to reach R$ 199.', banner],
      [40, 'DIRECT', 'Looks good to me. Shipping it this afternoon.'],
      [
        7,
        'CONTACT',
        '@ostrel customers say “winter10” fails at checkout, but WINTER10 works.',
        coupon,
      ],
      [6, 'ACTION', 'Opened SHOP-142 in acme-storefront', coupon],
      [5, 'WHISPER', 'Keep the stored codes as they are. Only change the comparison.', coupon],
      [
        2,
        'SYSTEM',
        'Found it: codes were compared case-sensitively.\nFixed, and the checkout tests are running now.',
        coupon,
      ],
    ]),
    loops: [
      newLoop({
        prompt: 'Summarise what was merged yesterday in three lines.',
        schedule: {
          kind: 'DAILY',
          timeOfDay: '09:00',
          weekdays: WORKDAYS,
          timezone: 'America/Sao_Paulo',
        },
        lastFiredAt: timeText(600),
      }),
      newLoop({
        prompt: 'Check that the preview deploy still answers.',
        schedule: { kind: 'INTERVAL', everyMinutes: 30 },
        enabled: false,
      }),
    ],
  });
}

function waitingThread(workspace) {
  const migration = issue(
    'API-57',
    'Drop the legacy invoices table',
    'NEEDS_INPUT',
    'waiting 12 min',
    [
      'Writing migrations/0042_drop_legacy_invoices.sql',
      'Waiting for approval before running the migration',
    ],
  );

  return newThread({
    contact: CONTACTS[1],
    workspace,
    issues: [migration, issue('API-55', 'Retry failed webhooks', 'COMPLETED', '5 files')],
    stops: [
      newStop({
        kind: 'APPROVAL_NEEDED',
        title: 'Run the migration on staging?',
        detail: 'It drops legacy_invoices, which still holds 1,204 rows.',
        raisedAt: timeText(12),
        availableResolutions: ['APPROVE', 'DENY'],
      }),
    ],
    transcript: transcript([
      [
        20,
        'CONTACT',
        'Can you clean up the old invoices table? Nothing reads it any more.',
        migration,
      ],
      [19, 'ACTION', 'Opened API-57 in billing-api', migration],
      [12, 'SYSTEM', 'The migration is ready. It deletes data, so I am asking first.', migration],
    ]),
  });
}

function longThread(workspace) {
  const rows = Array.from({ length: LONG_TRANSCRIPT_ENTRIES / 2 }, (_, index) => {
    const minutesAgo = 180 + (LONG_TRANSCRIPT_ENTRIES / 2 - index) * 30;
    return [
      [minutesAgo, 'CONTACT', `Did payout batch ${1000 + index} go through?`],
      [minutesAgo - 1, 'SYSTEM', `Batch ${1000 + index} settled without errors.`],
    ];
  });
  return newThread({ contact: CONTACTS[2], workspace, transcript: transcript(rows.flat()) });
}

function pausedThread(workspace) {
  return newThread({
    contact: CONTACTS[3],
    workspace,
    providers: ['CLAUDE_CODE', 'OPENCODE'],
    paused: true,
    transcript: transcript([
      [130, 'CONTACT', 'Could I talk to a person about the launch date?'],
      [125, 'DIRECT', 'Of course. I will call you at three.'],
    ]),
  });
}

export function demoData() {
  const storefront = newWorkspace('/Users/ana/dev/acme-storefront', ['GIT', 'CLAUDE_PROJECT']);
  const billing = newWorkspace('/Users/ana/dev/billing-api', ['GIT']);
  const site = newWorkspace('/Users/ana/dev/launch-site', []);

  return {
    channelStatus: 'CONNECTED',
    workspaces: [storefront, billing, site],
    threads: [
      storefrontThread(storefront),
      waitingThread(billing),
      longThread(billing),
      pausedThread(site),
    ],
  };
}
