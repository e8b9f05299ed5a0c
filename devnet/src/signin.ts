import type { Devnet } from "./devnet.ts";
import { checkPassword, findAccount, recoveryCodeHash, TEST_PASSWORD, TEST_TELEGRAM_CODE, type Account } from "./accounts.ts";
import { HttpError, redirect, sendText, type Ctx, type Route, type ServiceOptions } from "./http.ts";
import { page } from "./pages.ts";
import { verifyTotp } from "./totp.ts";
import { escapeHtml, safeEqual } from "./util.ts";

export interface AuthorizeRequest {
  client_id: string;
  code_challenge: string;
  code_challenge_method: string;
  redirect_uri: string;
  remember: boolean;
  scope: string;
  state: string;
}

/**
 * Validates the parameters of an authorisation request. The redirect address must be the
 * launcher's loopback listener: plain HTTP to 127.0.0.1 (or localhost) with an explicit port and
 * the path "/callback"; anything else is refused without redirecting.
 */
export function validateAuthorizeRequest(q: URLSearchParams): { ok: true; req: AuthorizeRequest } | { ok: false; error: string } {
  const get = (k: string) => q.get(k) ?? "";
  if (get("client_id") !== "launcher") return { ok: false, error: "unknown client_id" };
  const rt = q.get("response_type");
  if (rt !== null && rt !== "code") return { ok: false, error: "response_type must be code" };
  let uri: URL;
  try {
    uri = new URL(get("redirect_uri"));
  } catch {
    return { ok: false, error: "redirect_uri is not a URL" };
  }
  if (uri.protocol !== "http:" || !["127.0.0.1", "localhost"].includes(uri.hostname) || uri.port === "" || uri.pathname !== "/callback" || uri.search !== "" || uri.hash !== "" || uri.username !== "" || uri.password !== "") {
    return { ok: false, error: "redirect_uri must be http://127.0.0.1:<port>/callback" };
  }
  if (get("code_challenge_method") !== "S256") return { ok: false, error: "code_challenge_method must be S256" };
  if (!/^[A-Za-z0-9_-]{43}$/.test(get("code_challenge"))) return { ok: false, error: "code_challenge must be 43 characters of base64url" };
  const state = get("state");
  if (state === "" || state.length > 512) return { ok: false, error: "state is required" };
  const scope = get("scope");
  if (!scope.split(" ").includes("openid")) return { ok: false, error: "scope must include openid" };
  return {
    ok: true,
    req: { client_id: "launcher", code_challenge: get("code_challenge"), code_challenge_method: "S256", redirect_uri: get("redirect_uri"), remember: get("remember") === "true", scope, state },
  };
}

function secondFactorOk(a: Account, code: string): boolean {
  const c = code.trim();
  if (a.factors.includes("totp") && verifyTotp(a.totpSecret!, c)) return true;
  if (a.factors.includes("telegram") && safeEqual(c, TEST_TELEGRAM_CODE)) return true;
  if (a.factors.includes("recovery") && a.recoveryCodeHashes.size > 1 && a.recoveryCodeHashes.delete(recoveryCodeHash(c))) return true;
  return false;
}

function authorizePage(d: Devnet, req: AuthorizeRequest, error = "", login = ""): string {
  const hidden = (Object.entries(req) as [string, string | boolean][])
    .map(([k, v]) => `<input type="hidden" name="${k}" value="${escapeHtml(String(v))}">`)
    .join("\n");
  const accounts = [...d.accounts.values()]
    .map((a) => `<tr><td><button type="button" class="secondary" onclick="pick('${a.username}')">${a.username}</button></td><td>${escapeHtml(a.purpose)}</td></tr>`)
    .join("\n");
  return page(
    "TavrolinID — вход в лаунчер",
    `<h1>TavrolinID</h1>
<p>Tavrolin Launcher просит доступ к вашему аккаунту${req.remember ? " (с запоминанием входа)" : ""}.</p>
${error ? `<p class="error">${escapeHtml(error)}</p>` : ""}
<form method="post" action="/oauth/authorize" id="f">
${hidden}
<label for="login">Логин или e-mail</label><input type="text" id="login" name="login" value="${escapeHtml(login)}" autocomplete="username">
<label for="password">Пароль</label><input type="password" id="password" name="password" autocomplete="current-password">
<label for="otp">Код подтверждения (для аккаунтов со вторым фактором)</label><input type="text" id="otp" name="otp" autocomplete="one-time-code">
<button type="submit" name="action" value="allow">Войти и разрешить</button>
<button type="submit" name="action" value="deny" class="secondary">Отказать</button>
</form>
<h2>Тестовые аккаунты</h2>
<p class="muted">Пароль у всех: <code>${TEST_PASSWORD}</code>. Код Telegram: <code>${TEST_TELEGRAM_CODE}</code>.</p>
<table>${accounts}</table>`,
    `function pick(u){document.getElementById('login').value=u;document.getElementById('password').value=${JSON.stringify(TEST_PASSWORD)};document.getElementById('otp').focus();}`,
  );
}

function withQuery(base: string, params: Record<string, string>): string {
  const u = new URL(base);
  for (const [k, v] of Object.entries(params)) u.searchParams.set(k, v);
  return u.toString();
}

function routes(d: Devnet): Route[] {
  return [
    {
      method: "GET",
      pattern: /^\/oauth\/authorize$/,
      handler: (ctx) => {
        const v = validateAuthorizeRequest(ctx.url.searchParams);
        if (!v.ok) {
          sendText(ctx, 400, page("TavrolinID — ошибка", `<h1>Неверный запрос авторизации</h1><p class="error">${escapeHtml(v.error)}</p>`), "text/html; charset=utf-8");
          return;
        }
        sendText(ctx, 200, authorizePage(d, v.req), "text/html; charset=utf-8", { "Cache-Control": "no-store" });
      },
    },
    {
      method: "POST",
      pattern: /^\/oauth\/authorize$/,
      handler: (ctx) => {
        const form = new URLSearchParams(ctx.body.toString("utf8"));
        const v = validateAuthorizeRequest(form);
        if (!v.ok) {
          sendText(ctx, 400, page("TavrolinID — ошибка", `<h1>Неверный запрос авторизации</h1><p class="error">${escapeHtml(v.error)}</p>`), "text/html; charset=utf-8");
          return;
        }
        const req = v.req;
        if (form.get("action") === "deny") {
          redirect(ctx, 303, withQuery(req.redirect_uri, { error: "access_denied", state: req.state }));
          return;
        }
        const login = (form.get("login") ?? "").trim();
        const account = findAccount(d.accounts, login.includes("@") ? { email: login } : { username: login });
        const html = (msg: string, status: number) => sendText(ctx, status, authorizePage(d, req, msg, login), "text/html; charset=utf-8", { "Cache-Control": "no-store" });
        if (!account || !checkPassword(account, form.get("password") ?? "")) return html("Неверный логин или пароль", 401);
        if (account.factors.length > 0 && !secondFactorOk(account, form.get("otp") ?? "")) {
          return html(`Введите действующий код второго фактора (${account.factors.join(", ")})`, 401);
        }
        const code = d.auth.newOAuthCode({ username: account.username, clientId: req.client_id, redirectUri: req.redirect_uri, challenge: req.code_challenge, remember: req.remember });
        redirect(ctx, 303, withQuery(req.redirect_uri, { code, state: req.state }));
      },
    },
    {
      method: "GET",
      pattern: /^\/$/,
      handler: (ctx) =>
        sendText(
          ctx,
          200,
          page(
            "TavrolinID",
            `<h1>TavrolinID</h1><p id="status" class="muted">Сайт входа сети Tavrolin (локальная сеть разработки).</p>`,
            `if (location.hash === '#launcher-connected') { var s = document.getElementById('status'); s.className = 'ok'; s.textContent = 'Лаунчер подключён. Можно вернуться в Tavrolin Launcher.'; }`,
          ),
          "text/html; charset=utf-8",
        ),
    },
    {
      method: "GET",
      pattern: /^\/register$/,
      handler: (ctx) =>
        sendText(
          ctx,
          200,
          page(
            "TavrolinID — регистрация",
            `<h1>Регистрация</h1><p>В локальной сети разработки регистрация отключена: используйте тестовые аккаунты (пароль <code>${TEST_PASSWORD}</code>).</p>
<table>${[...d.accounts.values()].map((a) => `<tr><td><code>${a.username}</code></td><td>${escapeHtml(a.purpose)}</td></tr>`).join("")}</table>`,
          ),
          "text/html; charset=utf-8",
        ),
    },
  ];
}

export function signinService(d: Devnet): ServiceOptions {
  return {
    service: "signin",
    routes: routes(d),
    recorder: d.recorder,
    faults: d.faults,
    onError: (ctx, err: HttpError) => sendText(ctx, err.status, `${err.message}\n`),
    maxBody: 64 * 1024,
  };
}
