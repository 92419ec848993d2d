"""Sealed frames: 2 length bytes (little-endian, also the additional data), ciphertext, tag.
The nonce is 4 zero bytes and the direction's frame counter, 8 bytes little-endian."""
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAX_SEND = 1024


class FrameTooLong(ValueError):
    def __init__(self, length):
        super().__init__("frame of %d plaintext bytes" % length)
        self.length = length


def hkdf(key, salt, info):
    return HKDF(algorithm=hashes.SHA512(), length=32, salt=salt.encode(), info=info.encode()).derive(key)


def nonce(counter):
    return b"\0\0\0\0" + counter.to_bytes(8, "little")


class Channel:
    """One direction pair. `recv_exact(n)` must return n bytes or raise EOFError."""

    def __init__(self, out_key, in_key):
        self.out = ChaCha20Poly1305(out_key)
        self.inn = ChaCha20Poly1305(in_key)
        self.out_counter = 0
        self.in_counter = 0

    def seal(self, plain):
        if len(plain) > 0xFFFF:
            raise ValueError("frame too long")
        ln = len(plain).to_bytes(2, "little")
        sealed = self.out.encrypt(nonce(self.out_counter), plain, ln)
        self.out_counter += 1
        return ln + sealed

    def seal_message(self, plain, chunk=MAX_SEND):
        if not plain:
            return self.seal(b"")
        return b"".join(self.seal(plain[i : i + chunk]) for i in range(0, len(plain), chunk))

    def open(self, ln, sealed):
        plain = self.inn.decrypt(nonce(self.in_counter), sealed, ln)
        self.in_counter += 1
        return plain

    def read_frame(self, recv_exact):
        ln = recv_exact(2)
        n = int.from_bytes(ln, "little")
        # Real receivers close the connection on a frame longer than they take.
        if n > MAX_SEND:
            raise FrameTooLong(n)
        return self.open(ln, recv_exact(n + 16))
