#!/usr/bin/python3
# Opens a backup container with Python's own Argon2 and AES-GCM and SQLite, sharing no code
# with ours: backup_reader.py CONTAINER PASSPHRASE SQL... prints one line per query's number.
import os
import sqlite3
import struct
import sys
import tempfile

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

path, passphrase, queries = sys.argv[1], sys.argv[2], sys.argv[3:]
data = open(path, "rb").read()
if data[:7] != b"ZEFABKP" or data[7] != 1:
    sys.exit("not a version 1 backup")
memory, passes, lanes = struct.unpack_from("<III", data, 8)
salt, nonce, sealed = data[20:36], data[36:48], data[48:]
key = hash_secret_raw(passphrase.encode(), salt, time_cost=passes, memory_cost=memory,
                      parallelism=lanes, hash_len=32, type=Type.ID, version=19)
image = AESGCM(key).decrypt(nonce, sealed, None)

with tempfile.TemporaryDirectory() as scratch:
    db_path = os.path.join(scratch, "image.db")
    with open(db_path, "wb") as out:
        out.write(image)
    conn = sqlite3.connect(db_path)
    for q in queries:
        print(conn.execute(q).fetchone()[0])
    conn.close()
