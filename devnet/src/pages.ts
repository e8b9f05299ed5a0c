import { escapeHtml } from "./util.ts";

/** Shared page frame of the devnet's web sites. */
export function page(title: string, body: string, script = ""): string {
  return `<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)}</title>
<style>
body { font-family: system-ui, sans-serif; background: #14161f; color: #e6e6ef; margin: 0; }
main { max-width: 560px; margin: 48px auto; padding: 24px 28px; background: #1d2030; border-radius: 12px; }
h1 { font-size: 22px; margin-top: 0; }
label { display: block; margin: 12px 0 4px; font-size: 14px; color: #b8bbd0; }
input[type=text], input[type=password] { width: 100%; box-sizing: border-box; padding: 9px 10px; border-radius: 8px; border: 1px solid #3a3f5c; background: #12141d; color: inherit; }
button { margin-top: 16px; padding: 9px 16px; border-radius: 8px; border: 0; background: #5865f2; color: #fff; cursor: pointer; }
button.secondary { background: #3a3f5c; }
.error { background: #5c1f26; padding: 8px 12px; border-radius: 8px; }
.ok { background: #1f5c35; padding: 8px 12px; border-radius: 8px; }
table { border-collapse: collapse; width: 100%; font-size: 13px; }
td, th { text-align: left; padding: 4px 6px; border-bottom: 1px solid #2c3045; vertical-align: top; }
small, .muted { color: #8d90a8; }
code { background: #12141d; padding: 1px 4px; border-radius: 4px; }
</style>
</head>
<body><main>
${body}
</main>${script ? `<script>${script}</script>` : ""}</body>
</html>
`;
}
