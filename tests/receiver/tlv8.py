"""TLV8 items: type, length (0..255), value; long values as consecutive items."""


def encode(items):
    out = bytearray()
    for t, v in items:
        if not v:
            out += bytes([t, 0])
            continue
        for i in range(0, len(v), 255):
            part = v[i : i + 255]
            out += bytes([t, len(part)]) + part
    return bytes(out)


def decode(data):
    found = {}
    pos = 0
    while len(data) - pos >= 2:
        t, n = data[pos], data[pos + 1]
        if n > len(data) - pos - 2:
            break
        found[t] = found.get(t, b"") + data[pos + 2 : pos + 2 + n]
        pos += 2 + n
    return found
