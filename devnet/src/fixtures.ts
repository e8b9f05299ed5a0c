import { existsSync, mkdirSync, renameSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { buildZip } from "./zip.ts";
import { gradientPng, skinPng } from "./png.ts";
import { fakeJavaScript } from "./fakegame.ts";
import { deterministicBytes, seededRandom, sha256Hex } from "./util.ts";
import type { AuthMode, ServerDef } from "./catalogue.ts";
import { signDetached, type ReleaseKeys } from "./signing.ts";

export type FixtureProfile = "small" | "large";

export interface Artifact {
  path: string;
  size: number;
  sha256: string;
}

export interface Manifest {
  schemaVersion: 3;
  kind: "tavrolin.minecraft.client.manifest";
  sequence: number;
  publishedAt: string;
  id: string;
  serverCode: string;
  mcVersion: string;
  assetIndex: string;
  mainClass: string;
  runtime: Artifact;
  bootstrap: Artifact | null;
  managedDirs: string[];
  files: Artifact[];
  launch: {
    auth: { mode: string };
    jvmArgs: string[];
    gameArgs: string[];
    serverAddress?: string;
    serverPort?: number;
  };
}

export interface PublishedManifest {
  manifest: Manifest;
  bytes: Buffer;
  signature: Buffer;
}

/** Content-addressed files on disk under the data directory. */
export class BlobStore {
  constructor(readonly dir: string) {
    mkdirSync(dir, { recursive: true });
  }
  pathOf(sha: string): string {
    return path.join(this.dir, sha);
  }
  put(data: Buffer): Artifact & { path: string } {
    const sha = sha256Hex(data);
    const p = this.pathOf(sha);
    if (!existsSync(p) || statSync(p).size !== data.length) {
      const tmp = `${p}.${process.pid}.tmp`;
      writeFileSync(tmp, data);
      renameSync(tmp, p);
    }
    return { path: p, size: data.length, sha256: sha };
  }
  has(sha: string): boolean {
    return /^[0-9a-f]{64}$/.test(sha) && existsSync(this.pathOf(sha));
  }
}

export const MC_VERSION = "1.20.1";
export const ASSET_INDEX = "5";
const EPOCH = Date.UTC(2025, 0, 1);

interface FileEntry {
  path: string;
  data: Buffer;
}

function textFile(p: string, text: string): FileEntry {
  return { path: p, data: Buffer.from(text, "utf8") };
}

/**
 * The client files of one server at one sequence. Everything except the release configuration
 * and the core mod (renamed each sequence, so the old one is left for managed-directory cleanup)
 * is the same for every sequence.
 */
export function clientFiles(code: string, profile: FixtureProfile, sequence: number): FileEntry[] {
  const rnd = seededRandom(`layout\n${code}\n${profile}`);
  const size = (min: number, max: number) => Math.floor(min + rnd() * (max - min));
  const files: FileEntry[] = [];
  const bin = (p: string, n: number) => files.push({ path: p, data: deterministicBytes(`${code}\n${p}`, n) });

  const libCount = profile === "large" ? 300 : 4;
  const assetCount = profile === "large" ? 1200 : 6;
  for (let i = 0; i < libCount; i++) {
    bin(`libraries/net/tavrolin/devnet/lib${i}/1.${i % 10}/lib${i}-1.${i % 10}.jar`, profile === "large" ? size(50_000, 350_000) : size(4_000, 40_000));
  }
  bin(`versions/${MC_VERSION}/${MC_VERSION}.jar`, profile === "large" ? 24 * 1024 * 1024 : 96_000);
  const objects: Record<string, { hash: string; size: number }> = {};
  for (let i = 0; i < assetCount; i++) {
    const data = deterministicBytes(`${code}\nasset\n${i}`, profile === "large" ? size(2_000, 80_000) : size(500, 8_000));
    const hash = sha256Hex(data).slice(0, 40);
    objects[`minecraft/devnet/asset_${i}.bin`] = { hash, size: data.length };
    files.push({ path: `assets/objects/${hash.slice(0, 2)}/${hash}`, data });
  }
  files.push(textFile(`assets/indexes/${ASSET_INDEX}.json`, JSON.stringify({ objects }, null, 2) + "\n"));
  bin("mods/devnet-map-0.3.1.jar", profile === "large" ? 2_000_000 : 20_000);
  bin(`mods/tavrolin-core-${sequence}.jar`, 12_000 + sequence);
  files.push(textFile("config/tavrolin.toml", `# Tavrolin client configuration\nserver = "${code}"\nrelease = ${sequence}\n`));
  files.push(textFile("config/devnet-map.toml", "[minimap]\nenabled = true\nzoom = 2\n"));
  files.push(textFile("servers.dat.txt", `${code} 127.0.0.1:25565\n`));
  return files;
}

export interface FixtureOptions {
  profile: FixtureProfile;
  /** Base URL the stand-in game reports to (baked into `bin/java`). */
  gameBaseURL: string;
  /** The certificate authority the stand-in game trusts for its HTTPS calls (PEM). */
  caPem?: string;
}

/** Generates and holds every file the content network serves. */
export class Fixtures {
  readonly blobs: BlobStore;
  readonly manifests = new Map<string, PublishedManifest>();
  /** Digests each server may fetch under "/minecraft/client/<code>/files/". */
  readonly serverFiles = new Map<string, Set<string>>();
  /** Relative bootstrap path (under "/minecraft/client/<code>/") → digest. */
  readonly bootstraps = new Map<string, string>();
  readonly statics = new Map<string, Buffer>();
  runtime!: Artifact;

  constructor(dataDir: string, readonly keys: ReleaseKeys, readonly opts: FixtureOptions) {
    this.blobs = new BlobStore(path.join(dataDir, "blobs"));
  }

  generate(servers: ServerDef[]): void {
    const runtimeZip = buildZip([
      { name: "bin/" },
      { name: "bin/java", data: Buffer.from(fakeJavaScript(this.opts.gameBaseURL, this.opts.caPem)), mode: 0o755 },
      { name: "lib/" },
      { name: "lib/modules", data: deterministicBytes("runtime-modules", 16_384) },
      { name: "release", data: Buffer.from('JAVA_VERSION="17.0.99"\nIMPLEMENTOR="Tavrolin devnet"\n') },
    ]);
    const rt = this.blobs.put(runtimeZip);
    this.runtime = { path: "runtime/tavrolin-devnet-runtime-linux-x64.zip", size: rt.size, sha256: rt.sha256 };

    for (const s of servers) {
      if (s.archived) continue;
      this.publish(s, { sequence: 1 });
    }
    this.generateStatics();
  }

  private profileFor(code: string): FixtureProfile {
    // The large client is only built for the main server; the others stay small so start-up stays quick.
    return code === "main" ? this.opts.profile : "small";
  }

  /**
   * Builds, signs and publishes the manifest of one server. Without an explicit sequence the next
   * one is used. `variant` changes the signed bytes without changing the files (replay tests);
   * `badSignature` publishes a signature over other bytes.
   */
  publish(server: ServerDef, o: { sequence?: number; authMode?: AuthMode; variant?: string; badSignature?: boolean } = {}): PublishedManifest {
    const code = server.code;
    const current = this.manifests.get(code);
    const sequence = o.sequence ?? (current ? current.manifest.sequence + 1 : 1);
    if (!Number.isSafeInteger(sequence) || sequence < 0) throw new Error("sequence must be a non-negative integer");
    const profile = this.profileFor(code);
    const allowed = this.serverFiles.get(code) ?? new Set<string>();
    this.serverFiles.set(code, allowed);
    allowed.add(this.runtime.sha256);

    const files: Artifact[] = clientFiles(code, profile, Math.max(sequence, 1)).map((f) => {
      const b = this.blobs.put(f.data);
      allowed.add(b.sha256);
      return { path: f.path, size: b.size, sha256: b.sha256 };
    });

    let bootstrap: Artifact | null = null;
    if (server.bootstrap) {
      // The base build is the client of sequence 1; later releases are fetched as differences.
      const rel = `bootstrap/${code}-base-1.zip`;
      let sha = this.bootstraps.get(`${code}/${rel}`);
      if (!sha) {
        const base = clientFiles(code, profile, 1);
        const zip = buildZip(base.map((f) => ({ name: f.path, data: f.data, store: f.data.length > 1_000_000 })));
        sha = this.blobs.put(zip).sha256;
        this.bootstraps.set(`${code}/${rel}`, sha);
      }
      bootstrap = { path: rel, size: statSync(this.blobs.pathOf(sha)).size, sha256: sha };
    }

    const id = `${code}-${sequence}${o.variant ? `-${o.variant}` : ""}`;
    const manifest: Manifest = {
      schemaVersion: 3,
      kind: "tavrolin.minecraft.client.manifest",
      sequence,
      publishedAt: new Date(EPOCH + sequence * 3_600_000).toISOString().replace(/\.000Z$/, "Z"),
      id,
      serverCode: code,
      mcVersion: MC_VERSION,
      assetIndex: ASSET_INDEX,
      mainClass: "net.tavrolin.devnet.FakeGame",
      runtime: this.runtime,
      bootstrap,
      managedDirs: ["mods", "config"],
      files,
      launch: {
        auth: { mode: o.authMode ?? server.authMode },
        jvmArgs: ["-Xms1G", "-Xmx2G", "-XX:+UseG1GC", "-Dfile.encoding=UTF-8"],
        gameArgs: ["--launchTarget", "forge_client", "--accessToken", "0", "--userType", "legacy", "--versionType", "release"],
        serverAddress: "127.0.0.1",
        serverPort: 25565,
      },
    };
    const bytes = Buffer.from(JSON.stringify(manifest, null, 2) + "\n", "utf8");
    const signature = signDetached(this.keys, o.badSignature ? Buffer.concat([bytes, Buffer.from(" ")]) : bytes);
    const published = { manifest, bytes, signature };
    this.manifests.set(code, published);
    return published;
  }

  private generateStatics(): void {
    const palettes: [number, number, number][][] = [
      [[24, 32, 64], [90, 40, 120]],
      [[10, 60, 50], [200, 170, 60]],
      [[60, 20, 20], [240, 120, 40]],
      [[20, 20, 30], [60, 140, 200]],
    ];
    palettes.forEach(([a, b], i) => this.statics.set(`/launcher/static/bg_${i + 1}.png`, gradientPng(320, 180, a!, b!)));
    this.statics.set("/minecraft/textures/default/skin.png", skinPng([200, 160, 120], [60, 90, 200]));
  }

  skinFor(uuid: string): Buffer {
    const h = Buffer.from(sha256Hex(uuid), "hex");
    return skinPng([h[0]!, h[1]!, h[2]!], [h[3]!, h[4]!, h[5]!]);
  }
}
