// Made the known answers of the second link version's wire that
// tests/veska/test_noise.cpp keeps, with this independent implementation:
//   node make_wire_vectors.js
'use strict'
const v2 = require('./link_v2')

const h = (s) => Buffer.from(s, 'hex')
const uid = Buffer.concat([Buffer.from('root-user'), Buffer.alloc(23)])
const key = h('000102030405060708090a0b0c0d0e0f')
const clientEphemeral = h('a8abababababababababababababababababababababababababababababab6b')
const serverEphemeral = h('c8cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd4d')

const client = v2.handshake(true, uid, key, clientEphemeral)
const server = v2.handshake(false, uid, key, serverEphemeral)
const message1 = client.send(Buffer.from('client-node'))
server.recv(Buffer.from(message1)) // copies: recv wipes what it was given
const message2 = server.send(Buffer.from('adapter-node'))
client.recv(Buffer.from(message2))

const clientSend = new v2.CipherState(client.tx)
const serverSend = new v2.CipherState(server.tx)
const out = {
  psk: v2.psk(key),
  preamble: Buffer.concat([uid, v2.VERSION_BYTES]),
  message1: v2.lengthPrefixed(message1),
  message2: v2.lengthPrefixed(message2),
  // PacketData "hello", then an empty PacketAckSuccess.
  client_frames: Buffer.concat([v2.sealPacket(clientSend, 0, Buffer.from('hello')), v2.sealPacket(clientSend, 4, Buffer.alloc(0))]),
  // A PacketData of 70000 bytes (i % 251) in two frames: only its SHA-256 is kept.
  server_frames: v2.sealPacket(serverSend, 0, Buffer.from(Array.from({ length: 70000 }, (_, i) => i % 251)))
}
const crypto = require('crypto')
for (const [name, value] of Object.entries(out)) {
  if (name === 'server_frames') console.log(name, value.length, crypto.createHash('sha256').update(value).digest('hex'))
  else console.log(name, value.toString('hex'))
}
