import './lib/polyfills';
import './index.css';

import { QueryClientProvider } from '@tanstack/react-query';
import { RouterProvider } from '@tanstack/react-router';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { BASE_URL, CLOUD_URL, GATEWAY_BASE_URL, registerBaseUrls } from './api/client';
import { newQueryClient } from './app/query-client';
import { newRouter } from './app/router';
import { initI18n } from './i18n';
import { installValidationMessages } from './i18n/validation';

installValidationMessages();
registerBaseUrls({ daemon: BASE_URL, gateway: GATEWAY_BASE_URL, cloud: CLOUD_URL });
initI18n();

const queryClient = newQueryClient();
const router = newRouter({ queryClient });

const root = document.getElementById('root');
if (!root) throw new Error('the page has no #root element');

// The page already shows the first frame. Rendering before the router has matched would commit an
// empty tree over it for a moment, so the first render waits for the router's first load.
const render = () =>
  createRoot(root).render(
    <StrictMode>
      <QueryClientProvider client={queryClient}>
        <RouterProvider router={router} />
      </QueryClientProvider>
    </StrictMode>,
  );
router.load().then(render, render);
