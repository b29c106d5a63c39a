// A standard libp2p node with the QUIC transport, driven by the transport's
// interoperability tests. It prints one JSON object per line on stdout.
//
//   node peer.mjs listen <seed hex>
//     listens on 127.0.0.1, prints {"peer_id", "addrs"}, then
//     {"connected": <peer id>} for every peer that connects.
//   node peer.mjs dial <seed hex> <multiaddr>
//     dials the address (its /p2p/ component is checked by libp2p) and prints
//     {"connected": <peer id>} or {"error": <message>}.
//
// Either runs until SIGTERM.
// The seed makes the node's Ed25519 key, and so its peer id, stable.
import { quic } from '@chainsafe/libp2p-quic'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const [mode, seedHex, target] = process.argv.slice(2)
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n')

const privateKey = await generateKeyPairFromSeed('Ed25519', Uint8Array.from(Buffer.from(seedHex, 'hex')))
const node = await createLibp2p({
  privateKey,
  addresses: { listen: mode === 'listen' ? ['/ip4/127.0.0.1/udp/0/quic-v1'] : [] },
  transports: [quic()],
  connectionGater: { denyDialMultiaddr: () => false },
})
node.addEventListener('peer:connect', (e) => say({ connected: e.detail.toString() }))
await node.start()

const stop = async () => {
  await node.stop()
  process.exit(0)
}
process.on('SIGTERM', stop)

if (mode === 'listen') {
  say({ peer_id: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
} else {
  try {
    const conn = await node.dial(multiaddr(target), { signal: AbortSignal.timeout(10000) })
    say({ connected: conn.remotePeer.toString() })
  } catch (err) {
    say({ error: String(err?.message ?? err) })
  }
}
