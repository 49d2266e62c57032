/**
 * Joins the class names that are set. Names are appended, not merged: two utilities of one
 * property (`px-3` and `pl-9`) both stay, and which wins depends on the stylesheet's order. A
 * component therefore takes a prop (`padded`, `width`) or a style for what a caller may change.
 */
export function cn(...names: Array<string | false | null | undefined>): string {
  return names.filter(Boolean).join(' ');
}
