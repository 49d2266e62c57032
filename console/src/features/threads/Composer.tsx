import { Send } from 'lucide-react';
import { useId, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';

import { Button } from '@/ui/button';
import { Spinner, Textarea } from '@/ui/primitives';

/**
 * A multi-line field that sends its trimmed text on Enter (Shift+Enter breaks the line) and is
 * cleared only once `send` succeeds.
 */
export function MessageField({
  placeholder,
  hint,
  buttonLabel,
  send,
}: {
  placeholder: string;
  hint: string;
  buttonLabel: string;
  send: (text: string) => Promise<unknown>;
}) {
  const [text, setText] = useState('');
  const [pending, setPending] = useState(false);
  const hintId = useId();

  const submit = async () => {
    const trimmed = text.trim();
    if (!trimmed || pending) return;
    setPending(true);
    try {
      await send(trimmed);
      setText('');
    } catch {
      // The failure has been shown; the text stays for another try.
    } finally {
      setPending(false);
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void submit();
    }
  };

  return (
    <div className="space-y-1.5">
      <div className="flex items-end gap-2 rounded-2xl border bg-card p-2 shadow-sm">
        <Textarea
          value={text}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onKeyDown}
          placeholder={placeholder}
          aria-label={placeholder}
          aria-describedby={hintId}
          rows={2}
          className="min-h-0 resize-none border-0 bg-transparent focus-visible:ring-0 focus-visible:ring-offset-0"
        />
        <Button onClick={() => void submit()} disabled={pending || !text.trim()}>
          {pending ? <Spinner /> : <Send />}
          {buttonLabel}
        </Button>
      </div>
      <p id={hintId} className="px-2 text-xs text-muted-foreground">
        {hint}
      </p>
    </div>
  );
}

export function Composer({
  mode,
  send,
}: {
  mode: 'STEER' | 'DIRECT';
  send: (text: string) => Promise<unknown>;
}) {
  const { t } = useTranslation();
  return (
    <MessageField
      placeholder={
        mode === 'STEER'
          ? t('session.composerPlaceholderSteer')
          : t('session.composerPlaceholderDirect')
      }
      hint={mode === 'STEER' ? t('session.composerSteerHint') : t('session.composerDirectHint')}
      buttonLabel={t('session.send')}
      send={send}
    />
  );
}
