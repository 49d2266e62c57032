import { Link } from '@tanstack/react-router';
import { ArrowRight } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { AGENT_PROVIDERS } from '@/api/types';
import { cn } from '@/lib/cn';
import { Button } from '@/ui/button';
import { ChannelGlyph, ProviderGlyph, USABLE_CHANNEL_KINDS } from '@/ui/identity';
import { Logo } from '@/ui/Logo';

export const SLIDE_COUNT = 3;

export function clampSlide(slide: number): number {
  return Math.min(SLIDE_COUNT - 1, Math.max(0, slide));
}

function ValueSlide() {
  const { t } = useTranslation();
  return (
    <>
      <div className="mb-8 flex items-center justify-center gap-3" aria-hidden="true">
        {USABLE_CHANNEL_KINDS.map((kind) => (
          <ChannelGlyph key={kind} kind={kind} className="h-12 w-12" />
        ))}
        <ArrowRight className="h-6 w-6 text-muted-foreground" />
        {AGENT_PROVIDERS.map((provider) => (
          <ProviderGlyph key={provider} provider={provider} className="h-12 w-12" />
        ))}
      </div>
      <h1 className="text-3xl font-semibold tracking-tight">{t('onboarding.slide1Title')}</h1>
      <p className="mt-3 text-muted-foreground">{t('onboarding.slide1Body')}</p>
    </>
  );
}

function HowItWorksSlide() {
  const { t } = useTranslation();
  const steps = [
    ['onboarding.stepChannelTitle', 'onboarding.stepChannelDesc'],
    ['onboarding.stepWorkspaceTitle', 'onboarding.stepWorkspaceDesc'],
    ['onboarding.stepThreadTitle', 'onboarding.stepThreadDesc'],
  ] as const;
  return (
    <>
      <h1 className="mb-6 text-3xl font-semibold tracking-tight">{t('onboarding.slide2Title')}</h1>
      <ol className="space-y-3 text-left">
        {steps.map(([title, description], index) => (
          <li key={title} className="flex items-start gap-4 rounded-xl border bg-card p-4">
            <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-primary text-sm font-semibold text-primary-foreground">
              {index + 1}
            </span>
            <span>
              <span className="block font-medium">{t(title)}</span>
              <span className="block text-sm text-muted-foreground">{t(description)}</span>
            </span>
          </li>
        ))}
      </ol>
    </>
  );
}

function ControlSlide() {
  const { t } = useTranslation();
  return (
    <>
      <h1 className="text-3xl font-semibold tracking-tight">{t('onboarding.slide3Title')}</h1>
      <p className="mt-3 text-muted-foreground">{t('onboarding.slide3Body')}</p>
    </>
  );
}

const SLIDES = [ValueSlide, HowItWorksSlide, ControlSlide];

export function OnboardingFlow() {
  const { t } = useTranslation();
  const [slide, setSlide] = useState(0);
  const [direction, setDirection] = useState<'forward' | 'back'>('forward');
  const Slide = SLIDES[slide] ?? ValueSlide;

  const move = (step: number) => {
    setDirection(step > 0 ? 'forward' : 'back');
    setSlide((current) => clampSlide(current + step));
  };

  return (
    <main className="flex h-full flex-col">
      <div className="flex items-center justify-between px-6 py-4">
        <Logo className="h-7 w-7" />
        <Button asChild variant="link">
          <Link to="/dashboard/">{t('onboarding.skip')}</Link>
        </Button>
      </div>
      <div className="flex min-h-0 flex-1 items-center justify-center overflow-y-auto px-6">
        <section
          key={slide}
          aria-label={t('onboarding.slideLabel', { number: slide + 1, total: SLIDE_COUNT })}
          className={cn(
            'w-full max-w-lg text-center',
            direction === 'forward' ? 'animate-slide-from-right' : 'animate-slide-from-left',
          )}
        >
          <Slide />
        </section>
      </div>
      <div className="flex flex-col items-center gap-5 px-6 pb-10 pt-6">
        <div className="flex gap-2" aria-hidden="true">
          {SLIDES.map((_, index) => (
            <span
              key={index}
              className={cn(
                'h-2 rounded-full bg-muted-foreground/30 transition-all',
                index === slide ? 'w-6 bg-primary' : 'w-2',
              )}
            />
          ))}
        </div>
        <div className="flex gap-3">
          {slide > 0 ? (
            <Button variant="outline" onClick={() => move(-1)}>
              {t('onboarding.back')}
            </Button>
          ) : null}
          {slide < SLIDE_COUNT - 1 ? (
            <Button onClick={() => move(1)}>{t('onboarding.next')}</Button>
          ) : (
            <Button asChild>
              <Link to="/dashboard/">{t('onboarding.getStarted')}</Link>
            </Button>
          )}
        </div>
      </div>
    </main>
  );
}
