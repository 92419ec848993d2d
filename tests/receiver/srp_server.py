"""The receiver's side of SRP-6a (3072-bit group, g = 5, SHA-512, user "Pair-Setup").

Written from RFC 5054 and the receiver forms: k and u hash padded numbers; K hashes S in
its shortest form; M1 takes A and B in their shortest forms and H(g) over the one byte 05;
M2 takes A padded.
"""
import hashlib
import secrets

N = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF",
    16,
)
G = 5
NLEN = 384
USER = b"Pair-Setup"


def H(*parts):
    h = hashlib.sha512()
    for p in parts:
        h.update(p)
    return h.digest()


def pad(x):
    return x.to_bytes(NLEN, "big")


def short(x):
    return x.to_bytes((x.bit_length() + 7) // 8, "big")


def num(b):
    return int.from_bytes(b, "big")


K_MULT = num(H(pad(N), pad(G)))


def verifier(salt, pin):
    x = num(H(salt, H(USER + b":" + pin.encode())))
    return x, pow(G, x, N)


def server_public(v, b):
    return (K_MULT * v + pow(G, b, N)) % N


def session_key_server(A, B, b, v):
    u = num(H(pad(A), pad(B)))
    S = pow(A * pow(v, u, N) % N, b, N)
    return S, H(short(S))


def session_key_client(B, a, salt, pin):
    A = pow(G, a, N)
    u = num(H(pad(A), pad(B)))
    x, v = verifier(salt, pin)
    S = pow((B - K_MULT * v) % N, a + u * x, N)
    return A, S, H(short(S))


def proofs(A, B, salt, K):
    hxor = bytes(p ^ q for p, q in zip(H(pad(N)), H(bytes([G]))))
    m1 = H(hxor, H(USER), salt, short(A), short(B), K)
    m2 = H(pad(A), m1, K)
    return m1, m2


def draw(pin, b_leading_zero=False):
    """A salt and a private b; with b_leading_zero, redrawn until B begins with a zero byte
    (one draw in 256, which can take seconds)."""
    salt = secrets.token_bytes(16)
    _, v = verifier(salt, pin)
    while True:
        b = secrets.randbits(256) | 1
        if not b_leading_zero or server_public(v, b).bit_length() <= (NLEN - 1) * 8:
            return salt, b


class SrpServer:
    """One pairing: salt, b and B (drawn at M1 unless given); checks the sender's proof at M3."""

    def __init__(self, pin, drawn=None):
        """`drawn`: the (salt, b) of an earlier draw, else both are drawn here."""
        self.salt, self.b = drawn or draw(pin)
        self.x, self.v = verifier(self.salt, pin)
        self.B = server_public(self.v, self.b)
        self.K = None

    def public_bytes(self):
        return pad(self.B)

    def verify(self, a_bytes, m1):
        """The proof M2 to send when the sender's M1 is right, else None."""
        A = num(a_bytes)
        if A % N == 0:
            return None
        S, K = session_key_server(A, self.B, self.b, self.v)
        want_m1, m2 = proofs(A, self.B, self.salt, K)
        if not secrets.compare_digest(want_m1, m1):
            return None
        self.K = K
        return m2
