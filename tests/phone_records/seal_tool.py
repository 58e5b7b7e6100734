#!/usr/bin/python3
"""An independent reader and writer of the sealed recording format, for the tests.

  seal KEYHEX SOUND OUT HEADERTEXT [FIRST]   seals SOUND (FIRST: the first segment number,
                                             no guard at the end of the counter)
  open KEYHEX SEALED OUT                     writes the sound, prints the header text
  derive PASSPHRASE ACCOUNT                  prints the recordings key in hex
"""
import hashlib
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CHUNK = 1 << 20
LABEL = b"dumvel-recordings-v1:"


def nonce(prefix, counter, flag):
    return prefix + struct.pack(">I", counter & 0xFFFFFFFF) + bytes([flag])


def seal(key, sound, out, header, first=0):
    aes = AESGCM(key)
    prefix = os.urandom(7)
    sealed_header = aes.encrypt(nonce(prefix, 0xFFFFFFFF, 0), header, None)
    data = open(sound, "rb").read()
    chunks = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)] or [b""]
    with open(out, "wb") as f:
        f.write(b"DUMVREC" + bytes([1]) + hashlib.sha256(key).digest()[:8] + prefix)
        f.write(struct.pack("<I", len(sealed_header)) + sealed_header)
        for i, chunk in enumerate(chunks):
            last = 1 if i == len(chunks) - 1 else 0
            f.write(aes.encrypt(nonce(prefix, first + i, last), chunk, None))


def open_(key, sealed, out):
    data = open(sealed, "rb").read()
    assert data[:7] == b"DUMVREC" and data[7] == 1, "not a sealed recording"
    assert data[8:16] == hashlib.sha256(key).digest()[:8], "another key"
    prefix = data[16:23]
    (n,) = struct.unpack("<I", data[23:27])
    aes = AESGCM(key)
    header = aes.decrypt(nonce(prefix, 0xFFFFFFFF, 0), data[27:27 + n], None)
    body = data[27 + n:]
    segment = CHUNK + 16
    count = max(1, (len(body) + segment - 1) // segment)
    with open(out, "wb") as f:
        for i in range(count):
            piece = body[i * segment:(i + 1) * segment]
            f.write(aes.decrypt(nonce(prefix, i, 1 if i == count - 1 else 0), piece, None))
    sys.stdout.buffer.write(header + b"\n")


def derive(passphrase, account):
    salt = hashlib.sha256(LABEL + account).digest()
    assert b"\0" not in salt, "the argon2 tool cannot take this salt"
    key = subprocess.run(["argon2", salt, "-id", "-v", "13", "-t", "3", "-k", "65536", "-p", "1", "-l", "32", "-r"],
                         input=passphrase, capture_output=True, check=True).stdout.strip()
    print(key.decode())


def main(argv):
    if argv[1] == "seal":
        seal(bytes.fromhex(argv[2]), argv[3], argv[4], argv[5].encode(), int(argv[6]) if len(argv) > 6 else 0)
    elif argv[1] == "open":
        open_(bytes.fromhex(argv[2]), argv[3], argv[4])
    elif argv[1] == "derive":
        derive(os.fsencode(argv[2]), os.fsencode(argv[3]))
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main(sys.argv)
