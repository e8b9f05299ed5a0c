import net from "node:net";

export interface Relay {
  port: number;
  close(): Promise<void>;
}

/**
 * A TCP relay on loopback that makes a service look distant: every byte reaches the other side half
 * a round trip late in each direction, and a new connection is opened one round trip late (its
 * handshake). Bandwidth is left alone; TLS and HTTP/2 pass through untouched, and the service still
 * sees (and counts) one connection for each connection made to the relay.
 */
export function startRelay(targetPort: number, roundTripMs: number, port = 0, host = "127.0.0.1"): Promise<Relay> {
  const oneWay = roundTripMs / 2;
  const sockets = new Set<net.Socket>();
  const track = (s: net.Socket) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  };
  // Timers of equal length fire in the order they were set, so the bytes keep their order.
  const relay = (from: net.Socket, to: net.Socket) => {
    from.on("data", (chunk) => setTimeout(() => to.destroyed || to.write(chunk), oneWay));
    from.on("end", () => setTimeout(() => to.destroyed || to.end(), oneWay));
    from.on("error", () => setTimeout(() => to.destroy(), oneWay));
  };
  const server = net.createServer({ noDelay: true }, (client) => {
    track(client);
    client.pause();
    client.on("error", () => {});
    setTimeout(() => {
      if (client.destroyed) return;
      const upstream = net.connect({ host, port: targetPort, noDelay: true });
      track(upstream);
      upstream.on("error", () => client.destroy());
      relay(client, upstream);
      relay(upstream, client);
      upstream.on("connect", () => client.resume());
    }, roundTripMs);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => {
      const addr = server.address();
      resolve({
        port: typeof addr === "object" && addr ? addr.port : port,
        close: () =>
          new Promise<void>((r) => {
            server.close(() => r());
            for (const s of sockets) s.destroy();
          }),
      });
    });
  });
}
