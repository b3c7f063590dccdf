# Helpers the mesh benchmarks share: one HTTP/1.1 exchange with a node on
# 127.0.0.1, a process's resident memory, waiting for a node to answer, and
# the pieces of a stand-in server (a listener, one request read whole, a
# thread per connection).
import socket, threading, time


def exchange(port, method, path, body=b"", timeout=400, host="127.0.0.1"):
    """The whole reply to one request on a fresh connection ("Connection: close")."""
    s = socket.create_connection((host, port), timeout=timeout)
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    if method == "POST": head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    s.sendall(head.encode() + b"\r\n" + body)
    data = b""
    while chunk := s.recv(65536): data += chunk
    s.close()
    return data


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1])


def wait_up(port):
    for _ in range(300):
        try: exchange(port, "GET", "/api/health", timeout=2); return
        except OSError: time.sleep(0.1)
    raise SystemExit(f"node on {port} did not start")


def listener(port):
    """A socket listening on 127.0.0.1:port."""
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port)); s.listen(256)
    return s


def read_request(c):
    """One request's bytes, head and body (by its Content-Length), as far as they came."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(65536)
        if not chunk: return data
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0].lower()
    length = 0
    for line in head.split(b"\r\n"):
        if line.startswith(b"content-length:"): length = int(line.split(b":", 1)[1])
    while len(data.split(b"\r\n\r\n", 1)[1]) < length:
        chunk = c.recv(65536)
        if not chunk: break
        data += chunk
    return data


def close_listener(s):
    try: s.shutdown(socket.SHUT_RDWR)  # wakes its accept
    except OSError: pass
    s.close()


def serve_forever(sock, handle):
    """Calls handle(connection) on a thread of its own for each connection `sock` accepts."""
    def loop():
        while True:
            try: c, _ = sock.accept()
            except OSError: return
            threading.Thread(target=handle, args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
