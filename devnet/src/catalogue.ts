/** The network's game servers as the devnet serves them. */

export type AuthMode = "none" | "offline_test" | "tavrolin_online";

export interface ServerPresentation {
  summary: { title: string; meta: string } | null;
  description: string;
  highlights: string[];
  client_mods: { name: string; version: string; description: string }[];
  server_mods: { name: string; version: string; description: string }[];
}

export interface ServerDef {
  id: number;
  game: string;
  code: string;
  name: string;
  version: string;
  online: number;
  max_online: number;
  top_online: number;
  last_status: string;
  presentation: ServerPresentation | null;
  authMode: AuthMode;
  bootstrap: boolean;
  /** Only in the list of servers available to a signed-in player. */
  signedInOnly: boolean;
  /** The archived server: listed by the service, dropped by the launcher, has no client. */
  archived: boolean;
}

export const GAME = "minecraft";

export function createCatalogue(): ServerDef[] {
  // Deliberately not in identifier order: the launcher sorts by identifier.
  return [
    {
      id: 5, game: GAME, code: "classic", name: "Classic", version: "1.20.1", online: 3, max_online: 50, top_online: 17, last_status: "online",
      presentation: { summary: null, description: "Ванильный сервер без модов.", highlights: [], client_mods: [], server_mods: [] },
      authMode: "none", bootstrap: false, signedInOnly: false, archived: false,
    },
    {
      id: 2, game: GAME, code: "main", name: "Tavrolin Main", version: "1.20.1", online: 42, max_online: 200, top_online: 180, last_status: "online",
      presentation: {
        summary: { title: "Главный сервер", meta: "Forge 1.20.1 · выживание" },
        description: "Основной сервер сети: выживание с экономикой и приватами.",
        highlights: ["Экономика", "Приваты территорий", "Еженедельные события"],
        client_mods: [
          { name: "Tavrolin Core", version: "1.0.0", description: "Клиентская часть сети" },
          { name: "Devnet Map", version: "0.3.1", description: "Мини-карта" },
        ],
        server_mods: [{ name: "Tavrolin Economy", version: "2.4.0", description: "Экономика сервера" }],
      },
      authMode: "tavrolin_online", bootstrap: true, signedInOnly: false, archived: false,
    },
    {
      id: 1, game: GAME, code: "alpha", name: "Alpha (архив)", version: "1.16.5", online: 0, max_online: 0, top_online: 90, last_status: "offline",
      presentation: { summary: { title: "Архив", meta: "закрыт" }, description: "Первый сервер сети, закрыт.", highlights: [], client_mods: [], server_mods: [] },
      authMode: "tavrolin_online", bootstrap: false, signedInOnly: false, archived: true,
    },
    {
      id: 4, game: GAME, code: "test", name: "Test (offline)", version: "1.20.1", online: 0, max_online: 10, top_online: 2, last_status: "online",
      presentation: null,
      authMode: "offline_test", bootstrap: false, signedInOnly: false, archived: false,
    },
    {
      id: 6, game: GAME, code: "sandbox", name: "Sandbox", version: "1.20.1", online: 1, max_online: 20, top_online: 5, last_status: "online",
      presentation: { summary: { title: "Песочница", meta: "только для вошедших" }, description: "", highlights: ["Творческий режим"], client_mods: [], server_mods: [] },
      authMode: "tavrolin_online", bootstrap: false, signedInOnly: true, archived: false,
    },
  ];
}

/** The JSON record of one server as the service API answers it. */
export function serverJson(s: ServerDef) {
  return {
    id: s.id,
    game: s.game,
    code: s.code,
    name: s.name,
    presentation: s.presentation,
    version: s.version,
    online: s.online,
    max_online: s.max_online,
    top_online: s.top_online,
    last_status: s.last_status,
  };
}
