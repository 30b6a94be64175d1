#!/usr/bin/python3
"""Independent reader and writer of emulator recordings, for cross-checking our own code.

  recording_tool.py pack TEXT OUT     write OUT as an encrypted container of the text file TEXT
  recording_tool.py unpack IN OUT     decrypt and decompress IN, write the text to OUT
The key is read from GANTRY_RECORDING_KEY (hexadecimal). Layout: IV(16) | ciphertext | tag(16),
AES-GCM with the IV as additional data; plaintext = 4-byte big-endian length | zlib stream.
"""
import os
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def key():
    return bytes.fromhex(os.environ["GANTRY_RECORDING_KEY"])


def pack(text_path, out_path):
    text = open(text_path, "rb").read()
    plain = struct.pack(">I", len(text)) + zlib.compress(text)
    iv = os.urandom(16)
    sealed = AESGCM(key()).encrypt(iv, plain, iv)  # ciphertext followed by the 16-byte tag
    open(out_path, "wb").write(iv + sealed)


def unpack(in_path, out_path):
    data = open(in_path, "rb").read()
    iv, sealed = data[:16], data[16:]
    plain = AESGCM(key()).decrypt(iv, sealed, iv)
    (length,) = struct.unpack(">I", plain[:4])
    text = zlib.decompress(plain[4:])
    if len(text) != length:
        sys.exit("declared %d bytes, %d there" % (length, len(text)))
    open(out_path, "wb").write(text)


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("pack", "unpack"):
        sys.exit(__doc__)
    (pack if sys.argv[1] == "pack" else unpack)(sys.argv[2], sys.argv[3])
