import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";

/** The names every devnet certificate is valid for: the loopback host name and addresses. */
export const CERTIFICATE_HOSTS = ["localhost", "127.0.0.1", "::1"];

export interface Certificates {
  /** The certificate authority a development launcher is told to trust (PEM). */
  caFile: string;
  ca: Buffer;
  /** The services' certificate (PEM, with nothing else in the chain) and its key. */
  cert: Buffer;
  key: Buffer;
}

function openssl(args: string[], cwd: string): void {
  try {
    execFileSync("openssl", args, { cwd, stdio: ["ignore", "ignore", "pipe"] });
  } catch (e) {
    const err = e as { stderr?: Buffer; message: string };
    throw new Error(`openssl ${args[0]} failed: ${err.stderr?.toString().trim() || err.message}`);
  }
}

/**
 * Makes a fresh certificate authority and one certificate for the devnet's hosts under `dir` (each
 * start makes new ones, valid for 30 days). The authority's key is deleted once it has signed, so
 * that nothing else can be made to carry its name: trusting the CA file trusts this run only.
 */
export function makeCertificates(dir: string, hosts = CERTIFICATE_HOSTS): Certificates {
  const tls = path.join(dir, "tls");
  rmSync(tls, { recursive: true, force: true });
  mkdirSync(tls, { recursive: true, mode: 0o700 });
  const subjectAltName = hosts.map((h) => (/^[\d.]+$|:/.test(h) ? `IP:${h}` : `DNS:${h}`)).join(",");
  writeFileSync(
    path.join(tls, "server.ext"),
    [
      `subjectAltName=${subjectAltName}`,
      "basicConstraints=critical,CA:FALSE",
      "keyUsage=critical,digitalSignature",
      "extendedKeyUsage=serverAuth",
    ].join("\n") + "\n",
  );
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  openssl(
    ["req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "30", "-subj", `/CN=Tavrolin devnet CA ${process.pid}-${Date.now()}`,
      "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
    tls,
  );
  openssl(["req", "-new", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"], tls);
  openssl(
    ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "30", "-extfile", "server.ext"],
    tls,
  );
  for (const f of ["ca.key", "ca.srl", "server.csr", "server.ext"]) rmSync(path.join(tls, f), { force: true });
  chmodSync(path.join(tls, "server.key"), 0o600);
  const caFile = path.join(tls, "ca.pem");
  return { caFile, ca: readFileSync(caFile), cert: readFileSync(path.join(tls, "server.pem")), key: readFileSync(path.join(tls, "server.key")) };
}
