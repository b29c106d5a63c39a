// A standard libp2p circuit relay v2 on QUIC, driven by the transport's relay
// interoperability tests. It prints one JSON object per line on stdout.
//
//   node relay.mjs <seed hex> <admission> [<ping ms>]
//     listens on 127.0.0.1, serves circuit relay v2 with no limits on
//     relayed circuits, and prints {"peer_id", "addrs"}. <admission> is
//     "admit:<ticket>" to answer "/cvn/relay-ticket/1" with status 100 for
//     exactly that ticket and 202 (permission denied) for any other, and to
//     print {"admission": <status>} for each request, or "none" to leave the
//     protocol unknown, so that it is answered "na". <ping ms> sets how
//     often the relay's connection monitor pings every connection (libp2p's
//     default otherwise); a ping that fails, or is not answered within two
//     intervals, aborts the connection.
//
// Runs until SIGTERM. The seed makes the relay's peer id stable.
import { quic } from '@chainsafe/libp2p-quic'
import { circuitRelayServer } from '@libp2p/circuit-relay-v2'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { lpStream } from '@libp2p/utils'
import { createLibp2p } from 'libp2p'

const [seedHex, admission, pingMs] = process.argv.slice(2)
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n')

const privateKey = await generateKeyPairFromSeed('Ed25519', Uint8Array.from(Buffer.from(seedHex, 'hex')))
const node = await createLibp2p({
  privateKey,
  addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
  transports: [quic()],
  connectionGater: { denyDialMultiaddr: () => false },
  // A check must be answered within two intervals, or the relay aborts the
  // connection.
  connectionMonitor: pingMs
    ? { pingInterval: Number(pingMs), pingTimeout: { minTimeout: 2 * Number(pingMs), maxTimeout: 2 * Number(pingMs) } }
    : {},
  services: {
    // Reservations live 30 s, so a node's keeper renews while a test runs.
    relay: circuitRelayServer({ reservations: { applyDefaultLimit: false, reservationTtl: 30_000 } }),
  },
})

// The unsigned varints of the admission messages.
const readVarint = (b, p) => {
  let v = 0
  for (let shift = 0; p < b.length; shift += 7) {
    const x = b[p++]
    v += (x & 0x7f) * 2 ** shift
    if (!(x & 0x80)) return [v, p]
  }
  throw new Error('truncated varint')
}
const varint = (v) => {
  const out = []
  while (v >= 0x80) {
    out.push((v & 0x7f) | 0x80)
    v = Math.floor(v / 128)
  }
  out.push(v)
  return out
}
// The ticket field (2, bytes) of an admission request.
const ticketOf = (b) => {
  let p = 0
  while (p < b.length) {
    let tag
    ;[tag, p] = readVarint(b, p)
    if ((tag & 7) === 0) {
      ;[, p] = readVarint(b, p)
    } else if ((tag & 7) === 2) {
      let n
      ;[n, p] = readVarint(b, p)
      if (tag >> 3 === 2) return Buffer.from(b.subarray(p, p + n)).toString()
      p += n
    } else {
      throw new Error('unexpected wire type')
    }
  }
  return null
}

if (admission.startsWith('admit:')) {
  const good = admission.slice('admit:'.length)
  await node.handle('/cvn/relay-ticket/1', async (stream) => {
    const lp = lpStream(stream)
    const request = (await lp.read()).subarray()
    const code = ticketOf(request) === good ? 100 : 202
    say({ admission: code })
    await lp.write(Uint8Array.from([0x08, 0x01, 0x18, ...varint(code)]))
    await stream.close()
  })
}

await node.start()
process.on('SIGTERM', async () => {
  await node.stop()
  process.exit(0)
})
say({ peer_id: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
