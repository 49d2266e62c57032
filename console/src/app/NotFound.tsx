import { Link } from '@tanstack/react-router';
import { Compass } from 'lucide-react';
import { useTranslation } from 'react-i18next';

import { Button } from '@/ui/button';
import { EmptyState } from '@/ui/primitives';

export function NotFound() {
  const { t } = useTranslation();
  return (
    <div className="flex h-full items-center justify-center p-8">
      <EmptyState
        icon={<Compass />}
        title={t('common.notFoundTitle')}
        description={t('common.notFoundDescription')}
      >
        <Button asChild variant="outline">
          <Link to="/dashboard/">{t('common.goHome')}</Link>
        </Button>
      </EmptyState>
    </div>
  );
}
