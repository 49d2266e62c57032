import { MutationCache, QueryCache, QueryClient } from '@tanstack/react-query';

import { reportApiError } from '@/api/report-error';

/** Nothing is retried here (requests retry themselves) and every failure reaches one handler. */
export function newQueryClient(): QueryClient {
  return new QueryClient({
    queryCache: new QueryCache({ onError: (error) => reportApiError(error) }),
    mutationCache: new MutationCache({ onError: (error) => reportApiError(error) }),
    defaultOptions: {
      queries: { retry: false, throwOnError: false, staleTime: 0, refetchOnWindowFocus: true },
      mutations: { retry: false, throwOnError: false },
    },
  });
}
