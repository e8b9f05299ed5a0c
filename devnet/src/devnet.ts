import { mkdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { createAccounts, type Account } from "./accounts.ts";
import { AuthStore } from "./auth.ts";
import { createCatalogue, type ServerDef } from "./catalogue.ts";
import { Fixtures, type FixtureProfile } from "./fixtures.ts";
import { emptyCounts, FaultTable, Recorder, startService, type ConnectionCounts, type RunningServer } from "./http.ts";
import { makeCertificates, type Certificates } from "./tls.ts";
import { startRelay, type Relay } from "./latency.ts";
import { LaunchSessions } from "./launch.ts";
import { LaunchFaults } from "./launchfaults.ts";
import { NonceCache } from "./proof.ts";
import { loadReleaseKeys, loadSigningKey, otherReleaseKeys, signRelease, type ReleaseKeys, type SignedReleaseDocument } from "./signing.ts";
import { deterministicBytes, randomToken } from "./util.ts";
import { apiService } from "./api.ts";
import { contentService } from "./content.ts";
import { signinService } from "./signin.ts";
import { accountSiteService, publicSiteService } from "./sites.ts";
import { controlService } from "./control.ts";

export interface Ports {
  api: number;
  content: number;
  signin: number;
  account: number;
  site: number;
  control: number;
}

export const DEFAULT_PORTS: Ports = { api: 8000, content: 8088, signin: 3004, account: 3002, site: 3001, control: 8099 };

export interface DevnetConfig {
  ports: Ports;
  dataDir: string;
  fixture: FixtureProfile;
  controlToken?: string;
  acceptRotation: boolean;
  /** Refuse API requests without a device proof (capabilities and health excepted). */
  requireProof?: boolean;
  /** Accept a sign-in's tokens only with a proof of the device key it was made with. */
  bindDevice?: boolean;
  /** Refuse API requests without the launcher's identification headers. */
  requireClientHeaders?: boolean;
  /** Version of the release published at start; published only with `launcherArtifact`. */
  launcherVersion: string;
  /** An honest build of the launcher to publish at start as `launcherVersion`. Without one the
   * network publishes no release at start: a made-up artefact under the launcher's own version
   * would be offered to every fresh launcher. */
  launcherArtifact?: string;
  releaseChannel: string;
  /** Origin written into release documents' artefact URLs (default: the content network). */
  releaseUrlOrigin?: string;
  accessTtlSeconds: number;
  renewAfterSeconds: number;
  launchExpiresSeconds: number;
  keysDir?: string;
  /** Ed25519 private key (PEM file) to sign with instead of the development key. */
  signingKey?: string;
  /** Also serve the content network a round trip of this many milliseconds away (content_far_url). */
  contentLatencyMs?: number;
}

export const CONTRACTS = {
  auth: 2,
  errors: 1,
  launcher_release: 1,
  minecraft_launch_session: 2,
  minecraft_manifest: 2,
  minecraft_session_service: 1,
};

export interface PublishedRelease {
  channel: string;
  version: string;
  sequence: number;
  artifactPath: string;
  artifactSha: string;
  document: SignedReleaseDocument;
  payloadDigest: string;
}

/** What the control API asks a running stand-in game to do; it takes them at its next poll. */
export type GameAction =
  | { type: "print"; lines: string[]; stream: "stdout" | "stderr" }
  | { type: "crash_report"; name?: string; text?: string }
  | { type: "exit"; exit_code?: number; signal?: string; after_ms?: number };

export interface GameRecord {
  game_id: string;
  started_at: string;
  report: Record<string, unknown>;
  events: Record<string, unknown>[];
  command: { command: "run" | "stop"; exit_code?: number };
  /** Actions not yet taken by the game. */
  actions: GameAction[];
  exited?: { exit_code: number; reason: string; at: string; signal?: string };
}

function isObject(v: unknown): v is Record<string, unknown> {
  return Boolean(v) && typeof v === "object" && !Array.isArray(v);
}

/** Merges a JSON patch in the style of RFC 7386: null removes a key, objects merge, the rest replaces. */
export function mergePatch(target: unknown, patch: unknown): unknown {
  if (!isObject(patch)) return patch;
  const out: Record<string, unknown> = isObject(target) ? { ...target } : {};
  for (const [k, v] of Object.entries(patch)) {
    if (v === null) delete out[k];
    else out[k] = mergePatch(out[k], v);
  }
  return out;
}

export class Devnet {
  readonly keys: ReleaseKeys;
  readonly accounts: Map<string, Account>;
  readonly catalogue: ServerDef[];
  readonly fixtures: Fixtures;
  readonly auth: AuthStore;
  readonly launch: LaunchSessions;
  readonly launchFaults = new LaunchFaults();
  readonly nonces = new NonceCache();
  readonly recorder = new Recorder();
  readonly faults = new FaultTable();
  readonly controlToken: string;
  readonly releases = new Map<string, PublishedRelease>();
  /** A release that takes over its channel after the current document was read `reads` more times. */
  readonly followingReleases = new Map<string, { release: PublishedRelease; reads: number }>();
  /** Content path of a release artefact → digest. */
  readonly releaseArtifacts = new Map<string, string>();
  readonly games = new Map<string, GameRecord>();
  capabilityPatch: unknown = {};
  acceptRotation: boolean;
  requireProof: boolean;
  requireClientHeaders: boolean;
  private servers: RunningServer[] = [];
  private running = new Map<keyof Ports, RunningServer>();
  /** This run's certificate authority and the services' certificate (made at start). */
  certificates?: Certificates;
  private farContent?: Relay;
  private gameSeq = 0;

  constructor(readonly config: DevnetConfig) {
    mkdirSync(config.dataDir, { recursive: true });
    this.keys = config.signingKey ? loadSigningKey(config.signingKey) : loadReleaseKeys(config.keysDir);
    this.accounts = createAccounts();
    this.catalogue = createCatalogue();
    this.controlToken = config.controlToken || randomToken("dct_", 24);
    this.acceptRotation = config.acceptRotation;
    this.requireProof = config.requireProof ?? false;
    this.requireClientHeaders = config.requireClientHeaders ?? false;
    this.auth = new AuthStore({ accessTtlSeconds: config.accessTtlSeconds, refreshTtlSeconds: 30 * 86400, mfaTicketTtlSeconds: 300, oauthCodeTtlSeconds: 120, bindDevice: config.bindDevice ?? false });
    this.launch = new LaunchSessions({
      expiresInSeconds: config.launchExpiresSeconds,
      renewAfterSeconds: config.renewAfterSeconds,
      maxLifetimeSeconds: 86400,
      resumeGraceSeconds: 600,
    });
    this.fixtures = new Fixtures(config.dataDir, this.keys, { profile: config.fixture, gameBaseURL: `${this.apiBase}/devnet/game` });
  }

  get host(): string {
    return "127.0.0.1";
  }
  /** Every service speaks HTTPS. */
  get scheme(): string {
    return "https";
  }
  get apiBase(): string {
    return `${this.scheme}://${this.host}:${this.config.ports.api}/api/v1`;
  }
  get contentBase(): string {
    return `${this.scheme}://${this.host}:${this.config.ports.content}`;
  }
  /** The launcher reaches the sign-in site through the loopback host name. */
  get signinBase(): string {
    return `${this.scheme}://localhost:${this.config.ports.signin}`;
  }
  get accountBase(): string {
    return `${this.scheme}://${this.host}:${this.config.ports.account}`;
  }
  get siteBase(): string {
    return `${this.scheme}://${this.host}:${this.config.ports.site}`;
  }
  get controlBase(): string {
    return `${this.scheme}://${this.host}:${this.config.ports.control}`;
  }
  /** The content network behind the added latency, when there is one. */
  get contentFarBase(): string | undefined {
    return this.farContent ? `${this.scheme}://${this.host}:${this.farContent.port}` : undefined;
  }

  /** Connections, TLS handshakes and streams each service accepted since start or the last reset. */
  connectionCounts(): Record<string, ConnectionCounts> {
    const out: Record<string, ConnectionCounts> = {};
    for (const [name, s] of this.running) out[name] = { ...s.counts };
    return out;
  }
  resetConnectionCounts(): void {
    for (const s of this.running.values()) Object.assign(s.counts, emptyCounts());
  }
  /** Prefix of the four game authentication endpoints handed out with a launch session. */
  get gameAuthBase(): string {
    return `${this.apiBase}/minecraft`;
  }

  server(code: string): ServerDef | undefined {
    const c = code.trim().toLowerCase();
    return this.catalogue.find((s) => s.code === c);
  }

  capabilities(): unknown {
    const base = {
      ecosystem: { contract_version: 1, supported_client_contract: { min: 1, max: 1 } },
      contracts: { ...CONTRACTS },
      client_profiles: {
        launcher: { ecosystem_min: 1, ecosystem_max: 1, required_contracts: { ...CONTRACTS } },
      },
      launcher: { version_url: `/launcher/releases/${this.config.releaseChannel}/latest`, channel: this.config.releaseChannel },
      service: { name: "tavrolin-devnet", environment: "development" },
    };
    return mergePatch(base, this.capabilityPatch);
  }

  /**
   * Publishes a signed launcher release for a channel. The artefact is given as bytes or as a
   * local file; without either a deterministic stand-in artefact is generated.
   */
  publishRelease(o: { version: string; channel?: string; sequence?: number; artifact?: Buffer; artifactFile?: string; url?: string; otherKey?: boolean; afterReads?: number }): PublishedRelease {
    const channel = (o.channel ?? this.config.releaseChannel).trim().toLowerCase();
    if (!/^\d+(\.\d+){1,3}$/.test(o.version)) throw new Error(`invalid numeric launcher version: ${JSON.stringify(o.version)}`);
    const data = o.artifact ?? (o.artifactFile ? readFileSync(o.artifactFile) : deterministicBytes(`launcher-release\n${o.version}`, 3 * 1024 * 1024 + 123));
    const blob = this.fixtures.blobs.put(data);
    const artifactPath = `/launcher/releases/${channel}/${o.version}/Tavrolin.exe`;
    this.releaseArtifacts.set(artifactPath, blob.sha256);
    const previous = this.followingReleases.get(channel)?.release ?? this.releases.get(channel);
    const sequence = o.sequence ?? (previous ? previous.sequence + 1 : 1);
    const origin = this.config.releaseUrlOrigin ?? this.contentBase;
    const { document, payloadDigest } = signRelease(o.otherKey ? otherReleaseKeys() : this.keys, {
      schemaVersion: 1,
      kind: "tavrolin.launcher.release",
      channel,
      version: o.version,
      sequence,
      publishedAt: new Date(Date.UTC(2025, 0, 1) + sequence * 86_400_000).toISOString().replace(/\.000Z$/, "Z"),
      url: o.url ?? origin + artifactPath,
      sha256: blob.sha256,
      size: statSync(blob.path).size,
    });
    const rel: PublishedRelease = { channel, version: o.version, sequence, artifactPath, artifactSha: blob.sha256, document, payloadDigest };
    if (o.afterReads !== undefined && o.afterReads > 0 && this.releases.has(channel)) {
      // A document that changes between two reads (an update check and the install after it).
      this.followingReleases.set(channel, { release: rel, reads: o.afterReads });
    } else {
      this.followingReleases.delete(channel);
      this.releases.set(channel, rel);
    }
    return rel;
  }

  /** The channel's release document as one read gets it; a following release takes over after
   * its number of reads. */
  readRelease(channel: string): PublishedRelease | undefined {
    const rel = this.releases.get(channel);
    const next = this.followingReleases.get(channel);
    if (next && --next.reads <= 0) {
      this.releases.set(channel, next.release);
      this.followingReleases.delete(channel);
    }
    return rel;
  }

  startGame(report: Record<string, unknown>): GameRecord {
    const g: GameRecord = { game_id: `game_${++this.gameSeq}`, started_at: new Date().toISOString(), report, events: [], command: { command: "run" }, actions: [] };
    this.games.set(g.game_id, g);
    return g;
  }

  /** Generates fixtures and starts every listener. */
  async start(): Promise<void> {
    this.certificates = makeCertificates(this.config.dataDir);
    this.fixtures.opts.caPem = this.certificates.ca.toString();
    this.fixtures.generate(this.catalogue);
    const initial = () => {
      if (this.config.launcherArtifact) this.publishRelease({ version: this.config.launcherVersion, artifactFile: this.config.launcherArtifact, sequence: this.releases.get(this.config.releaseChannel)?.sequence });
    };
    initial();
    const p = this.config.ports;
    const defs = [
      [apiService(this), p.api],
      [contentService(this), p.content],
      [signinService(this), p.signin],
      [accountSiteService(this), p.account],
      [publicSiteService(this), p.site],
      [controlService(this), p.control],
    ] as const;
    try {
      for (const [opts, port] of defs) {
        const running = await startService(opts, port, this.host, this.certificates);
        this.servers.push(running);
        this.running.set(opts.service as keyof Ports, running);
        p[opts.service as keyof Ports] = running.port;
      }
      if (this.config.contentLatencyMs) this.farContent = await startRelay(p.content, this.config.contentLatencyMs);
    } catch (e) {
      await this.stop();
      throw e;
    }
    if (this.fixtures.opts.gameBaseURL !== `${this.apiBase}/devnet/game`) {
      // Ports chosen by the system (port 0): regenerate the runtime with the real game URL.
      this.fixtures.opts.gameBaseURL = `${this.apiBase}/devnet/game`;
      this.fixtures.generate(this.catalogue);
      initial();
    }
  }

  async stop(): Promise<void> {
    const s = this.servers;
    this.servers = [];
    this.running.clear();
    const far = this.farContent;
    this.farContent = undefined;
    await Promise.all([...s.map((x) => x.close()), far?.close()]);
  }

  /** What a development build of the launcher needs in its environment to talk to this network. */
  launcherEnv(): Record<string, string> {
    return {
      TAVROLIN_API_URL: this.apiBase,
      TAVROLIN_CDN_URL: this.contentBase,
      TAVROLIN_SIGNIN_URL: this.signinBase,
      TAVROLIN_LK_URL: this.accountBase,
      TAVROLIN_SITE_URL: this.siteBase,
      TAVROLIN_DEV_CA_FILE: this.certificates?.caFile ?? "",
    };
  }

  summary() {
    return {
      pid: process.pid,
      api_url: this.apiBase,
      content_url: this.contentBase,
      content_far_url: this.contentFarBase,
      signin_url: this.signinBase,
      account_url: this.accountBase,
      site_url: this.siteBase,
      control_url: this.controlBase,
      ca_file: this.certificates?.caFile ?? "",
      data_dir: path.resolve(this.config.dataDir),
      fixture: this.config.fixture,
      launcher_env: this.launcherEnv(),
    };
  }
}
