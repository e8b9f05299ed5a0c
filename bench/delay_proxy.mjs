// A TCP relay on loopback that makes a server look distant: every byte reaches the other side half a
// round trip late in each direction, and a new connection is opened one round trip late (its
// handshake). Bandwidth is left alone. Used by bench/content.sh where `tc qdisc netem` is missing.
//   node bench/delay_proxy.mjs <listen-port> <target-port> <round-trip-ms>
// Prints "ready" once it listens; runs until killed.
import net from 'node:net';

const [listenPort, targetPort, roundTrip] = process.argv.slice(2).map(Number);
if (!(listenPort > 0) || !(targetPort > 0) || !(roundTrip >= 0)) {
  console.error('usage: node bench/delay_proxy.mjs <listen-port> <target-port> <round-trip-ms>');
  process.exit(2);
}
const oneWay = roundTrip / 2;

// Timers of equal length fire in the order they were set, so the bytes keep their order.
function relay(from, to) {
  from.on('data', (chunk) => setTimeout(() => to.destroyed || to.write(chunk), oneWay));
  from.on('end', () => setTimeout(() => to.destroyed || to.end(), oneWay));
  from.on('error', () => setTimeout(() => to.destroy(), oneWay));
}

const server = net.createServer({ noDelay: true }, (client) => {
  client.pause();
  client.on('error', () => {});
  setTimeout(() => {
    if (client.destroyed) return;
    const upstream = net.connect({ host: '127.0.0.1', port: targetPort, noDelay: true });
    upstream.on('error', () => client.destroy());
    relay(client, upstream);
    relay(upstream, client);
    upstream.on('connect', () => client.resume());
  }, roundTrip);
});
server.listen(listenPort, '127.0.0.1', () => console.log('ready'));
