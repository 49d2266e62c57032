import { MutationCache, QueryCache, QueryClient } from '@tanstack/react-query';

import { reportApiError } from '@/api/report-error';

/**
 * Nothing is retried here (requests retry themselves) and every failure reaches one handler,
 * except a query whose `meta.reportsItsOwnErrors` is set: a poll that would otherwise raise a
 * notice at every failing read tells its failures itself.
 */
export function newQueryClient(): QueryClient {
  return new QueryClient({
    queryCache: new QueryCache({
      onError: (error, query) => {
        if (query.meta?.reportsItsOwnErrors !== true) reportApiError(error);
      },
    }),
    mutationCache: new MutationCache({ onError: (error) => reportApiError(error) }),
    defaultOptions: {
      queries: { retry: false, throwOnError: false, staleTime: 0, refetchOnWindowFocus: true },
      mutations: { retry: false, throwOnError: false },
    },
  });
}
