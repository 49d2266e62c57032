import { describe, expect, it } from 'vitest';

import { parseAnsi } from './ansi';

const E = '\u001b';
const GREEN = '#4ade80';
const RED = '#f87171';

describe('terminal output', () => {
  it.each([
    ['plain text', 'npm test', [['npm test', {}]]],
    [
      'a colour and its reset',
      `${E}[32mgreen ansi${E}[0m done`,
      [
        ['green ansi', { color: GREEN }],
        [' done', {}],
      ],
    ],
    [
      'bold bright red with a default foreground after',
      `${E}[1;91mFAIL${E}[39m still bold${E}[m`,
      [
        ['FAIL', { bold: true, color: '#fca5a5' }],
        [' still bold', { bold: true }],
      ],
    ],
    [
      '256 and direct colours, in both notations',
      `${E}[38;5;196ma${E}[48;2;1;2;3mb${E}[38:2::4:5:6mc`,
      [
        ['a', { color: 'rgb(255, 0, 0)' }],
        ['b', { color: 'rgb(255, 0, 0)', background: 'rgb(1, 2, 3)' }],
        ['c', { color: 'rgb(4, 5, 6)', background: 'rgb(1, 2, 3)' }],
      ],
    ],
    [
      'cursor, erase and private sequences dropped',
      `${E}[2K${E}[1G${E}[?25lok${E}[?25h`,
      [['ok', {}]],
    ],
    [
      'a title and a link dropped, the link text kept',
      `${E}]0;title\u0007${E}]8;;https://x.test${E}\\see${E}]8;;${E}\\ here`,
      [['see here', {}]],
    ],
    ['a carriage return starting the line over', `50%\r${E}[31m100%`, [['100%', { color: RED }]]],
    ['a trailing line end kept out', 'line\r\n', [['line', {}]]],
    ['stray controls dropped, a tab kept', `a\u0007b\u0008c\td${E}(B`, [['abc\td', {}]]],
    ['a sequence cut off at the end', `ok${E}[3`, [['ok', {}]]],
    ['an out-of-range colour ignored', `${E}[38;5;300mx`, [['x', {}]]],
  ])('reads %s', (_, line, expected) => {
    expect(parseAnsi(line).map((run) => [run.text, run.style])).toEqual(expected);
  });
});
