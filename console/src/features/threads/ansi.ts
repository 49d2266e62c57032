// The colour and style codes that the tools agents run write into their output, read as a
// terminal would: a line becomes runs of text with their style, and every other control
// sequence (cursor moves, line erasing, window titles, links) is dropped, never shown.

export interface AnsiStyle {
  /** A CSS colour, or absent for the terminal's own. */
  color?: string;
  background?: string;
  bold?: boolean;
  dim?: boolean;
  italic?: boolean;
  underline?: boolean;
  inverse?: boolean;
}

export interface AnsiRun {
  text: string;
  style: AnsiStyle;
}

/** The sixteen named colours, chosen to read on the terminal's near-black background. */
const PALETTE = [
  '#52525b',
  '#f87171',
  '#4ade80',
  '#facc15',
  '#60a5fa',
  '#e879f9',
  '#22d3ee',
  '#e4e4e7',
  '#a1a1aa',
  '#fca5a5',
  '#86efac',
  '#fde047',
  '#93c5fd',
  '#f0abfc',
  '#67e8f9',
  '#fafafa',
];

const CUBE_LEVELS = [0, 95, 135, 175, 215, 255];

/** Colour `index` of the 256-colour set: the sixteen, a 6×6×6 cube, then 24 greys. */
function indexedColour(index: number): string | undefined {
  if (!Number.isInteger(index) || index < 0 || index > 255) return undefined;
  if (index < 16) return PALETTE[index];
  if (index >= 232) {
    const grey = 8 + (index - 232) * 10;
    return `rgb(${grey}, ${grey}, ${grey})`;
  }
  const cube = index - 16;
  const level = (value: number) => CUBE_LEVELS[value] ?? 0;
  return `rgb(${level(Math.floor(cube / 36))}, ${level(Math.floor(cube / 6) % 6)}, ${level(cube % 6)})`;
}

const byte = (value: number | undefined) =>
  value !== undefined && Number.isInteger(value) && value >= 0 && value <= 255;

/**
 * The colour that an extended colour code (38 or 48) gives from `rest`, its parameters after
 * the code, and how many of them it used: "5;n" is an indexed colour, "2;r;g;b" a direct one.
 */
function extendedColour(rest: number[]): { colour?: string; used: number } {
  if (rest[0] === 5) return { colour: indexedColour(rest[1] ?? -1), used: 2 };
  if (rest[0] === 2) {
    const [, red, green, blue] = rest;
    const valid = byte(red) && byte(green) && byte(blue);
    return { colour: valid ? `rgb(${red}, ${green}, ${blue})` : undefined, used: 4 };
  }
  return { used: rest.length };
}

/** `style` changed by one "select graphic rendition" sequence's parameters. */
function applySgr(style: AnsiStyle, parameters: string): AnsiStyle {
  const next = { ...style };
  // Colon-separated sub-parameters ("38:2::r:g:b") read like the semicolon form without the
  // empty colour-space field.
  const groups = parameters === '' ? [''] : parameters.split(';');
  const codes: number[] = [];
  for (const group of groups) {
    if (!group.includes(':')) codes.push(group === '' ? 0 : Number(group));
    else {
      const parts = group.split(':');
      if (parts[1] === '2' && parts.length === 6) parts.splice(2, 1);
      codes.push(...parts.map((part) => (part === '' ? 0 : Number(part))));
    }
  }
  for (let at = 0; at < codes.length; at++) {
    const code = codes[at] ?? 0;
    if (code === 0) for (const key of Object.keys(next)) delete next[key as keyof AnsiStyle];
    else if (code === 1) next.bold = true;
    else if (code === 2) next.dim = true;
    else if (code === 3) next.italic = true;
    else if (code === 4) next.underline = true;
    else if (code === 7) next.inverse = true;
    else if (code === 22) {
      delete next.bold;
      delete next.dim;
    } else if (code === 23) delete next.italic;
    else if (code === 24) delete next.underline;
    else if (code === 27) delete next.inverse;
    else if (code >= 30 && code <= 37) next.color = PALETTE[code - 30];
    else if (code >= 90 && code <= 97) next.color = PALETTE[code - 90 + 8];
    else if (code === 39) delete next.color;
    else if (code >= 40 && code <= 47) next.background = PALETTE[code - 40];
    else if (code >= 100 && code <= 107) next.background = PALETTE[code - 100 + 8];
    else if (code === 49) delete next.background;
    else if (code === 38 || code === 48) {
      const { colour, used } = extendedColour(codes.slice(at + 1));
      at += used;
      const key = code === 38 ? 'color' : 'background';
      if (colour) next[key] = colour;
    }
  }
  return next;
}

const ESC = '\u001b';

/** A C0 or C1 control character, or DEL. */
function isControl(char: string): boolean {
  const code = char.charCodeAt(0);
  return code < 0x20 || (code >= 0x7f && code <= 0x9f);
}
const CSI_8BIT = '\u009b';

/**
 * The end of the escape sequence that starts at `start` (an ESC or an 8-bit CSI), and the
 * parameters of a colour sequence when it is one. A sequence cut off by the end of the text
 * runs to that end.
 */
function readEscape(text: string, start: number): { end: number; sgr?: string } {
  let at = start + 1;
  const isCsi = text[start] === CSI_8BIT || text[at] === '[';
  if (isCsi) {
    if (text[start] === ESC) at++;
    const parametersFrom = at;
    while (at < text.length && text.charCodeAt(at) >= 0x20 && text.charCodeAt(at) <= 0x3f) at++;
    const parametersTo = at;
    while (at < text.length && text.charCodeAt(at) >= 0x20 && text.charCodeAt(at) <= 0x2f) at++;
    if (at >= text.length) return { end: text.length };
    const final = text[at];
    const parameters = text.slice(parametersFrom, parametersTo);
    // Only digits, ";" and ":" make a colour sequence; private ones ("?25l") are dropped.
    const sgr = final === 'm' && /^[\d;:]*$/.test(parameters) ? parameters : undefined;
    return { end: at + 1, sgr };
  }
  if (text[at] === ']' || text[at] === 'P' || text[at] === '_' || text[at] === '^') {
    // A string command (title, link, ...) ends at BEL or at ESC "\".
    for (at++; at < text.length; at++) {
      if (text[at] === '\u0007') return { end: at + 1 };
      if (text[at] === ESC && text[at + 1] === '\\') return { end: at + 2 };
    }
    return { end: text.length };
  }
  // Any other: ESC, intermediate bytes, one final byte.
  while (at < text.length && text.charCodeAt(at) >= 0x20 && text.charCodeAt(at) <= 0x2f) at++;
  return { end: Math.min(at + 1, text.length) };
}

/**
 * One line of output as styled runs, with every control sequence and control character gone
 * (a tab stays). A carriage return inside the line starts it over, as progress bars expect, with
 * the style that was set so far.
 */
export function parseAnsi(line: string): AnsiRun[] {
  const text = line.replace(/[\r\n]+$/, '');
  let runs: AnsiRun[] = [];
  let style: AnsiStyle = {};
  let pending = '';
  const flush = () => {
    if (pending) runs.push({ text: pending, style });
    pending = '';
  };
  for (let at = 0; at < text.length;) {
    const char = text[at] ?? '';
    if (char === ESC || char === CSI_8BIT) {
      const { end, sgr } = readEscape(text, at);
      if (sgr !== undefined) {
        flush();
        style = applySgr(style, sgr);
      }
      at = end;
      continue;
    }
    if (char === '\r') {
      pending = '';
      runs = [];
    } else if (char === '\t' || !isControl(char)) {
      pending += char;
    }
    at++;
  }
  flush();
  return runs;
}
