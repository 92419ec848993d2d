"""RTSP messages as the receiver reads and writes them."""

MAX_MESSAGE = 8 * 1024 * 1024


class Message:
    def __init__(self, first_line, headers, body):
        self.first_line = first_line
        self.headers = headers  # list of (name, value) in the order received
        self.body = body

    @property
    def method(self):
        return self.first_line.split(" ")[0]

    @property
    def uri(self):
        parts = self.first_line.split(" ")
        return parts[1] if len(parts) > 1 else ""

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


def split_complete(buf):
    """(message, rest) when buf begins with one whole message, else (None, buf)."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        if len(buf) > MAX_MESSAGE:
            raise ValueError("message too large")
        return None, buf
    head = buf[: end + 4].decode("latin-1")
    lines = head.split("\r\n")
    headers = []
    for line in lines[1:]:
        if not line:
            break
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    length = 0
    for n, v in headers:
        if n.lower() == "content-length":
            length = int(v)
    total = end + 4 + length
    if len(buf) < total:
        return None, buf
    return Message(lines[0], headers, buf[end + 4 : total]), buf[total:]


def build_reply(status, reason, cseq, headers=(), body=b""):
    lines = [f"RTSP/1.0 {status} {reason}"]
    if cseq is not None:
        lines.append(f"CSeq: {cseq}")
    for n, v in headers:
        lines.append(f"{n}: {v}")
    lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def build_request(method, uri, cseq, headers=(), body=b""):
    lines = [f"{method} {uri} RTSP/1.0"]
    if cseq is not None:
        lines.append(cseq)
    for n, v in headers:
        lines.append(f"{n}: {v}")
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body
