import type { Devnet } from "./devnet.ts";
import { sendText, type Route, type ServiceOptions } from "./http.ts";
import { page } from "./pages.ts";
import { escapeHtml } from "./util.ts";

const html = "text/html; charset=utf-8";

/** The public site (main site): landing page, password reset and server pages. */
export function publicSiteService(d: Devnet): ServiceOptions {
  const routes: Route[] = [
    {
      method: "GET",
      pattern: /^\/$/,
      handler: (ctx) =>
        sendText(ctx, 200, page("Tavrolin", `<h1>Tavrolin</h1><p>Публичный сайт сети (локальная сеть разработки).</p><ul>${d.catalogue
          .filter((s) => !s.archived && !s.signedInOnly)
          .map((s) => `<li><a href="/servers/${s.code}">${escapeHtml(s.name)}</a> — <a href="tavrolin://mcl?server=${s.code}">открыть в лаунчере</a></li>`)
          .join("")}</ul>`), html),
    },
    { method: "GET", pattern: /^\/forgot$/, handler: (ctx) => sendText(ctx, 200, page("Tavrolin — восстановление пароля", "<h1>Восстановление пароля</h1><p>В сети разработки пароль не меняется: у всех тестовых аккаунтов он одинаковый (см. README devnet).</p>"), html) },
    {
      method: "GET",
      pattern: /^\/servers\/([a-z0-9_-]+)$/,
      handler: (ctx) => {
        const s = d.server(ctx.params[0]!);
        if (!s) return sendText(ctx, 404, page("Tavrolin", "<h1>Сервер не найден</h1>"), html);
        sendText(ctx, 200, page(`Tavrolin — ${s.name}`, `<h1>${escapeHtml(s.name)}</h1><p>${escapeHtml(s.presentation?.description ?? "")}</p><p><a href="tavrolin://mcl?server=${s.code}">Открыть в лаунчере</a></p>`), html);
      },
    },
  ];
  return { service: "site", routes, recorder: d.recorder, faults: d.faults, onError: (ctx, err) => sendText(ctx, err.status, `${err.message}\n`) };
}

/** The account site (personal cabinet). */
export function accountSiteService(d: Devnet): ServiceOptions {
  const routes: Route[] = [
    {
      method: "GET",
      pattern: /^\/$/,
      handler: (ctx) => sendText(ctx, 200, page("Tavrolin — личный кабинет", `<h1>Личный кабинет</h1><p>Личный кабинет сети (локальная сеть разработки). Вход: <a href="${d.signinBase}/">TavrolinID</a>.</p>`), html),
    },
    { method: "GET", pattern: /^\/security$/, handler: (ctx) => sendText(ctx, 200, page("Tavrolin — безопасность", "<h1>Безопасность</h1><p>Второй фактор и резервные коды тестовых аккаунтов заданы в devnet и не меняются здесь.</p>"), html) },
  ];
  return { service: "account", routes, recorder: d.recorder, faults: d.faults, onError: (ctx, err) => sendText(ctx, err.status, `${err.message}\n`) };
}
