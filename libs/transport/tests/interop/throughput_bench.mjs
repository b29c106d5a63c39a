// The standard libp2p QUIC peer's own single-connection throughput on
// loopback: 64 messages of 256 KiB over one stream between two js nodes,
// the figure that bench_transport_quic's BM_FrameThroughput stands beside.
// Run it like handshake_bench.mjs, with the Node 22 and modules that
// scripts/setup.sh installs:
//   node throughput_bench.mjs
import { quic } from '@chainsafe/libp2p-quic'
import { createLibp2p } from 'libp2p'
const mk = async (listen) => {
  const n = await createLibp2p({ addresses: { listen: listen ? ['/ip4/127.0.0.1/udp/0/quic-v1'] : [] }, transports: [quic()],
    connectionGater: { denyDialMultiaddr: () => false } })
  await n.start(); return n
}
const total = 64 * 256 * 1024
const b = await mk(true)
let done
const finished = new Promise((r) => { done = r })
await b.handle('/bench/1', async (arg) => {
  const stream = arg.stream ?? arg
  let n = 0
  for await (const chunk of stream) { n += chunk.byteLength; if (n >= total) break }
  done(n)
})
const a = await mk(false)
const stream = await a.dialProtocol(b.getMultiaddrs()[0], '/bench/1')
const buf = new Uint8Array(256 * 1024)
const t0 = performance.now()
for (let i = 0; i < 64; i++) {
  if (!stream.send(buf)) await new Promise((r) => stream.addEventListener('drain', r, { once: true }))
}
const got = await finished
const ms = performance.now() - t0
console.log(JSON.stringify({ bytes: got, ms, mb_per_s: got / 1048576 / (ms / 1000) }))
await a.stop(); await b.stop(); process.exit(0)
