// The standard libp2p QUIC peer's own dial time on loopback, the figure that
// bench_transport_quic's BM_HandshakeAndRoundTrip stands beside. Run it with
// the Node 22 and modules that scripts/interop-peers.sh installs, from a
// folder whose node_modules links to them:
//   node handshake_bench.mjs
// Prints the median and the fastest of 20 dials, each from a fresh node.
import { quic } from '@chainsafe/libp2p-quic'
import { createLibp2p } from 'libp2p'
const mk = async (listen) => {
  const n = await createLibp2p({ addresses: { listen: listen ? ['/ip4/127.0.0.1/udp/0/quic-v1'] : [] }, transports: [quic()],
    connectionGater: { denyDialMultiaddr: () => false } })
  await n.start(); return n
}
const b = await mk(true)
const addr = b.getMultiaddrs()[0]
const times = []
for (let i = 0; i < 20; i++) {
  const a = await mk(false)
  const t0 = performance.now()
  const conn = await a.dial(addr)
  times.push(performance.now() - t0)
  await a.stop()
}
times.sort((x, y) => x - y)
console.log(JSON.stringify({ handshake_ms_median: times[10], min: times[0] }))
await b.stop(); process.exit(0)
