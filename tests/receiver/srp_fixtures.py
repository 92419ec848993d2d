#!/usr/bin/python3
"""SRP fixtures from the receiver's side of the exchange: one line per case,
"<case> salt=<hex> B=<hex> a=<hex> A=<hex> K=<hex> M1=<hex> M2=<hex>".

Cases: plain; a_zero (A begins with a zero byte); b_zero (B does); s_zero (S does). The
draws are seeded, so every run prints the same fixtures.
"""
import random
import sys
import os

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import srp_server as s  # noqa: E402

LIMIT = (s.NLEN - 1) * 8  # a number of at most this many bits has a leading zero byte


def case(name, rng, pin, want):
    salt = rng.randbytes(16)
    x, v = s.verifier(salt, pin)
    while True:
        b = rng.getrandbits(256) | 1
        B = s.server_public(v, b)
        if want != "b_zero" or B.bit_length() <= LIMIT:
            break
    while True:
        a = rng.getrandbits(256) | 1
        A, S, K = s.session_key_client(B, a, salt, pin)
        if want == "a_zero" and A.bit_length() > LIMIT:
            continue
        if want == "s_zero" and S.bit_length() > LIMIT:
            continue
        if want != "a_zero" and A.bit_length() <= LIMIT:
            continue  # keep the other cases to one zero-led number each
        break
    S2, K2 = s.session_key_server(A, B, b, v)
    assert S2 == S and K2 == K
    m1, m2 = s.proofs(A, B, salt, K)
    print(f"{name} salt={salt.hex()} B={s.pad(B).hex()} a={s.short(a).hex()} A={s.pad(A).hex()} "
          f"K={K.hex()} M1={m1.hex()} M2={m2.hex()}")


def main():
    pin = sys.argv[1] if len(sys.argv) > 1 else "3939"
    rng = random.Random(20261221)
    for name in ("plain", "a_zero", "b_zero", "s_zero"):
        case(name, rng, pin, name)


if __name__ == "__main__":
    main()
