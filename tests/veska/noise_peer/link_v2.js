// The second link version's wire, written on the noise-handshake package
// alone (the library under test is not used here): preamble, prologue,
// pre-shared key, length-prefixed handshake messages and packet frames.
'use strict'
const Noise = require('noise-handshake')
const CipherState = require('noise-handshake/cipher')
const sodium = require('sodium-universal')

const VERSION_BYTES = Buffer.concat([Buffer.from('tovix-link-v2'), Buffer.alloc(3)])
const MAX_PIECE = 65535 - 16 - 2
const FLAG_MORE = 0x01

function prologue (uid) {
  return Buffer.concat([Buffer.from('tovix link v2'), uid])
}

// The unkeyed BLAKE2b-256 hash of the user's 16-byte key.
function psk (key) {
  const out = Buffer.alloc(32)
  sodium.crypto_generichash(out, key)
  return out
}

function keyPair (secretKey) {
  const publicKey = Buffer.alloc(32)
  sodium.crypto_scalarmult_base(publicKey, secretKey)
  return { publicKey, secretKey: Buffer.from(secretKey) }
}

// initiator: true for the client. ephemeral: a fixed private key, for vectors only.
function handshake (initiator, uid, key, ephemeral) {
  const state = new Noise('NNpsk0', initiator, null, { psk: psk(key) })
  state.initialise(prologue(uid))
  if (ephemeral) state.e = keyPair(ephemeral)
  return state
}

function lengthPrefixed (message) {
  const length = Buffer.alloc(2)
  length.writeUInt16BE(message.length)
  return Buffer.concat([length, message])
}

// The frames of one packet, sealed with the CipherState send.
function sealPacket (send, type, data) {
  const frames = []
  let done = 0
  do {
    const piece = data.subarray(done, done + MAX_PIECE)
    done += piece.length
    const flags = done < data.length ? FLAG_MORE : 0
    frames.push(lengthPrefixed(send.encrypt(Buffer.concat([Buffer.from([type, flags]), piece]))))
  } while (done < data.length)
  return Buffer.concat(frames)
}

// Splits a growing byte stream into length-prefixed messages.
class MessageReader {
  constructor () { this.buffered = Buffer.alloc(0) }
  push (chunk) { this.buffered = Buffer.concat([this.buffered, chunk]) }
  take (count) {
    if (this.buffered.length < count) return null
    const out = this.buffered.subarray(0, count)
    this.buffered = this.buffered.subarray(count)
    return out
  }
  next () {
    if (this.buffered.length < 2) return null
    const length = this.buffered.readUInt16BE(0)
    if (this.buffered.length < 2 + length) return null
    this.take(2)
    return this.take(length)
  }
}

// Joins opened frames into packets ({type, data}).
class Assembler {
  constructor () { this.pieces = []; this.type = null }
  add (plain) {
    if (plain.length < 2) throw new Error('frame without type and flags')
    const [type, flags] = plain
    if (flags & ~FLAG_MORE) throw new Error('unknown flags')
    if (this.type !== null && this.type !== type) throw new Error('type changed within a packet')
    this.type = type
    this.pieces.push(plain.subarray(2))
    if (flags & FLAG_MORE) return null
    const packet = { type, data: Buffer.concat(this.pieces) }
    this.pieces = []
    this.type = null
    return packet
  }
}

module.exports = { VERSION_BYTES, CipherState, handshake, lengthPrefixed, sealPacket, MessageReader, Assembler, psk }
