/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_TAVROLIN_CONTENT_URL?: string;
  readonly VITE_TAVROLIN_SITE_URL?: string;
  readonly VITE_TAVROLIN_ACCOUNT_URL?: string;
  readonly VITE_TAVROLIN_SIGNIN_URL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
