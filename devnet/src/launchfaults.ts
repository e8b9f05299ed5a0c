import { HttpError, jsonBody, sendJson, type Route } from "./http.ts";

/**
 * Answers the game launch session service cannot produce on its own, for tests of the launcher's
 * refusal paths: a patch over the next start answers (an all-zero UUID, a plain-http or vendor
 * authentication host, mixed prefixes, another server code, a negative renew interval, …) and a
 * number of renewals that fail with 503.
 */
export class LaunchFaults {
  /** Members replaced in start answers (null removes one); applied to the next `startTimes` starts. */
  startPatch: Record<string, unknown> | undefined;
  startTimes = 0;
  renewFailures = 0;

  applyStart(answer: Record<string, unknown>): Record<string, unknown> {
    if (!this.startPatch || this.startTimes <= 0) return answer;
    this.startTimes--;
    const out = { ...answer };
    for (const [k, v] of Object.entries(this.startPatch)) {
      if (v === null) delete out[k];
      else out[k] = v;
    }
    if (this.startTimes === 0) this.startPatch = undefined;
    return out;
  }

  /** True when this renewal is to fail. */
  takeRenewFailure(): boolean {
    if (this.renewFailures <= 0) return false;
    this.renewFailures--;
    return true;
  }

  summary() {
    return { start_patch: this.startPatch ?? null, start_times: this.startTimes, renew_failures: this.renewFailures };
  }

  clear(): void {
    this.startPatch = undefined;
    this.startTimes = 0;
    this.renewFailures = 0;
  }
}

/** Control routes: `GET|PUT|DELETE /control/launch-faults`. */
export function launchFaultRoutes(faults: LaunchFaults): Route[] {
  const r = (method: string, handler: Route["handler"]): Route => ({ method, pattern: /^\/control\/launch-faults$/, handler });
  return [
    r("GET", (ctx) => sendJson(ctx, 200, faults.summary())),
    r("PUT", (ctx) => {
      const b = jsonBody(ctx);
      const patch = b.start_answer;
      if (patch !== undefined && (typeof patch !== "object" || patch === null || Array.isArray(patch))) {
        throw new HttpError(400, "control.invalid", "start_answer must be an object");
      }
      const times = b.start_times ?? 1;
      const renew = b.renew_failures ?? 0;
      for (const [k, v] of [["start_times", times], ["renew_failures", renew]] as const) {
        if (typeof v !== "number" || !Number.isSafeInteger(v) || v < 0) throw new HttpError(400, "control.invalid", `${k} must be an integer >= 0`);
      }
      faults.startPatch = patch as Record<string, unknown> | undefined;
      faults.startTimes = patch ? (times as number) : 0;
      faults.renewFailures = renew as number;
      sendJson(ctx, 200, faults.summary());
    }),
    r("DELETE", (ctx) => {
      faults.clear();
      sendJson(ctx, 200, faults.summary());
    }),
  ];
}
