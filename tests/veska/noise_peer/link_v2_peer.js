// A peer of the second link version built on an independent Noise
// implementation (the npm package noise-handshake), for interoperability
// tests. Every link byte it sends or accepts comes from link_v2.js.
//
//   node link_v2_peer.js client HOST UID KEY NAME [MESSAGE ...]
//     Connects to HOST:49150 as the user UID (64 hex digits) with KEY (32 hex
//     digits), sends each MESSAGE (hex) as a data packet and prints the data
//     packet that answers it as "reply HEX"; then closes.
//   node link_v2_peer.js adapter UID KEY NAME SERIAL
//     Listens on port 49150 as a network adapter holding one device SERIAL
//     (hex) for the user UID: it opens, keeps line A as set, answers other
//     requests with zero bytes. Prints "listening", then one line per event.
'use strict'
const net = require('net')
const v2 = require('./link_v2')

const PORT = 49150
const PACKET_DATA = 0
const hex = (s) => Buffer.from(s, 'hex')
const say = (line) => process.stdout.write(line + '\n')

// Feeds the length-prefixed messages of socket to link.handle, which the
// handshake replaces with the transport's once it is done. link.before, when
// set, takes the plain bytes that come first (true once it has them).
function serve (socket, link) {
  const reader = new v2.MessageReader()
  socket.on('data', (chunk) => {
    reader.push(chunk)
    try {
      if (link.before && !link.before(reader)) return
      link.before = null
      for (let m = reader.next(); m !== null && !socket.destroyed; m = reader.next()) link.handle(Buffer.from(m))
    } catch (e) {
      say('link ended: ' + e.message)
      socket.destroy()
    }
  })
}

// After the handshake: packets in both directions. Returns the send function.
function transport (socket, link, state, onPacket) {
  const send = new v2.CipherState(state.tx)
  const receive = new v2.CipherState(state.rx)
  const assembler = new v2.Assembler()
  link.handle = (frame) => {
    const packet = assembler.add(receive.decrypt(frame))
    if (packet) onPacket(packet)
  }
  return (type, data) => socket.write(v2.sealPacket(send, type, data))
}

function client (host, uid, key, name, messages) {
  const state = v2.handshake(true, uid, key)
  const socket = net.connect(PORT, host, () => {
    socket.write(Buffer.concat([uid, v2.VERSION_BYTES, v2.lengthPrefixed(state.send(Buffer.from(name)))]))
  })
  const link = {}
  let sendPacket = null
  const next = () => {
    if (messages.length === 0) return socket.end()
    sendPacket(PACKET_DATA, hex(messages.shift()))
  }
  link.handle = (message) => {
    say('handshake ok, server ' + state.recv(message).toString())
    sendPacket = transport(socket, link, state, (packet) => {
      if (packet.type !== PACKET_DATA) return
      say('reply ' + packet.data.toString('hex'))
      next()
    })
    next()
  }
  serve(socket, link)
  socket.on('error', (e) => { say('error ' + e.message); process.exitCode = 1 })
  socket.on('close', () => say('closed'))
}

// The adapter messages (big-endian, 24-byte header) of one device.
function answer (message, serial, lines) {
  const type = message.readUInt32BE(4)
  const reply = (replyType, result, response) => {
    const out = Buffer.alloc(28 + response.length)
    out.writeUInt32BE(2, 0)
    out.writeUInt32BE(replyType, 4)
    out.writeUInt32BE(serial, 12)
    out.writeInt32BE(result, 24)
    response.copy(out, 28)
    return out
  }
  if (message.readUInt32BE(0) !== 2 || message.readUInt32BE(12) !== serial) return reply(253, -4, Buffer.alloc(0))
  if (type === 1) return reply(1, 1, Buffer.alloc(0))
  if (type === 2) return message.subarray(0, 24)
  const code = message.subarray(24, 28).toString()
  const response = Buffer.alloc(message.readUInt32BE(28))
  if (code === 'scha') lines.a = Buffer.from(message.subarray(32))
  if (code === 'gcha') lines.a.copy(response)
  return reply(253, 0, response)
}

function adapter (uid, key, name, serial) {
  const lines = { a: Buffer.alloc(16) }
  const server = net.createServer((socket) => {
    const state = v2.handshake(false, uid, key)
    const link = {}
    link.before = (reader) => {
      const preamble = reader.take(48)
      if (preamble === null) return false
      if (!preamble.subarray(0, 32).equals(uid) || !preamble.subarray(32).equals(v2.VERSION_BYTES)) {
        throw new Error('refused: not the second link version of the user')
      }
      return true
    }
    link.handle = (first) => {
      say('client ' + state.recv(first).toString() + ': handshake ok')
      socket.write(v2.lengthPrefixed(state.send(Buffer.from(name))))
      const send = transport(socket, link, state, (packet) => {
        if (packet.type === PACKET_DATA) send(PACKET_DATA, answer(packet.data, serial, lines))
      })
    }
    serve(socket, link)
    socket.on('error', () => {})
    socket.on('close', () => say('client closed'))
  })
  server.listen(PORT, () => say('listening'))
}

const [mode, ...args] = process.argv.slice(2)
if (mode === 'client') client(args[0], hex(args[1]), hex(args[2]), args[3], args.slice(4))
else if (mode === 'adapter') adapter(hex(args[0]), hex(args[1]), args[2], parseInt(args[3], 16))
else {
  process.stderr.write('usage: link_v2_peer.js client HOST UID KEY NAME [MESSAGE ...] | adapter UID KEY NAME SERIAL\n')
  process.exitCode = 2
}
