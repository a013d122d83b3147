// The other end of the AEZ and Deoxys-II cross-checks: the npm packages
// "aez" and "@oasisprotocol/deoxysii" used through their documented calls,
// with the Shadowsocks key derivation and framing written here again.
// Reads one JSON request a line from the file named first, writes one JSON
// answer a line. Byte strings are hex.
'use strict';
const fs = require('fs');
const crypto = require('crypto');
const aez = require('aez');
const { AEAD } = require('@oasisprotocol/deoxysii');

const algs = {
  'aez-384': {
    key: 48,
    nonce: 16,
    seal: (k, n, m) => Buffer.from(aez.encrypt(k, n, [], 16, m)),
    open: (k, n, c) => {
      const m = aez.decrypt(k, n, [], 16, c);
      return m === null ? null : Buffer.from(m);
    },
  },
  'deoxys-ii-256-128': {
    key: 32,
    nonce: 15,
    // The constructor overwrites the key array it is given: a copy each time.
    seal: (k, n, m) => Buffer.from(new AEAD(Uint8Array.from(k)).encrypt(n, m)),
    open: (k, n, c) => {
      try {
        return Buffer.from(new AEAD(Uint8Array.from(k)).decrypt(n, c));
      } catch (e) {
        return null;
      }
    },
  },
};

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => Buffer.from(s || '', 'hex');

// EVP_BytesToKey with MD5, no salt, one round.
function masterKey(password, n) {
  let out = Buffer.alloc(0);
  let prev = Buffer.alloc(0);
  while (out.length < n) {
    prev = crypto.createHash('md5').update(Buffer.concat([prev, Buffer.from(password)])).digest();
    out = Buffer.concat([out, prev]);
  }
  return out.subarray(0, n);
}
function subkey(a, password, salt) {
  return Buffer.from(crypto.hkdfSync('sha1', masterKey(password, a.key), salt, 'ss-subkey', a.key));
}
// A little-endian counter of the AEAD's nonce length.
function counter(a) {
  const n = Buffer.alloc(a.nonce);
  return {
    take() {
      const cur = Buffer.from(n);
      for (let i = 0; i < n.length; ++i) {
        n[i] = (n[i] + 1) & 0xff;
        if (n[i] !== 0) break;
      }
      return cur;
    },
  };
}

function streamSeal(a, r) {
  const salt = unhex(r.salt);
  const key = subkey(a, r.password, salt);
  const ctr = counter(a);
  const parts = [salt];
  for (const piece of r.pieces.map(unhex)) {
    for (let off = 0; off < piece.length; off += 0x3fff) {
      const body = piece.subarray(off, off + 0x3fff);
      const len = Buffer.from([body.length >> 8, body.length & 0xff]);
      parts.push(a.seal(key, ctr.take(), len), a.seal(key, ctr.take(), body));
    }
  }
  return { stream: hex(Buffer.concat(parts)) };
}

function streamOpen(a, r) {
  const s = unhex(r.stream);
  const salt = s.subarray(0, a.key);
  const key = subkey(a, r.password, salt);
  const ctr = counter(a);
  const plain = [];
  let off = a.key;
  while (off < s.length) {
    const len = a.open(key, ctr.take(), s.subarray(off, off + 18));
    if (!len) return { fail: 'length chunk at ' + off };
    off += 18;
    const n = ((len[0] << 8) | len[1]) & 0x3fff;
    const body = a.open(key, ctr.take(), s.subarray(off, off + n + 16));
    if (!body) return { fail: 'payload chunk at ' + off };
    off += n + 16;
    plain.push(body);
  }
  return { plain: hex(Buffer.concat(plain)) };
}

function answer(r) {
  const a = algs[r.alg];
  if (!a) return { fail: 'unknown alg ' + r.alg };
  switch (r.op) {
    case 'seal':
      return { out: hex(a.seal(unhex(r.key), unhex(r.nonce), unhex(r.plain))) };
    case 'open': {
      const m = a.open(unhex(r.key), unhex(r.nonce), unhex(r.sealed));
      return m ? { out: hex(m) } : { fail: 'does not open' };
    }
    case 'stream-seal':
      return streamSeal(a, r);
    case 'stream-open':
      return streamOpen(a, r);
    case 'packet-seal': {
      const salt = unhex(r.salt);
      const body = a.seal(subkey(a, r.password, salt), Buffer.alloc(a.nonce), unhex(r.plain));
      return { packet: hex(Buffer.concat([salt, body])) };
    }
    case 'packet-open': {
      const p = unhex(r.packet);
      const m = a.open(subkey(a, r.password, p.subarray(0, a.key)), Buffer.alloc(a.nonce), p.subarray(a.key));
      return m ? { plain: hex(m) } : { fail: 'does not open' };
    }
    default:
      return { fail: 'unknown op ' + r.op };
  }
}

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length);
process.stdout.write(lines.map((l) => JSON.stringify(answer(JSON.parse(l)))).join('\n') + '\n');
