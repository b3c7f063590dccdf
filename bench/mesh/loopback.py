# Helpers the mesh benchmarks share: one HTTP/1.1 exchange with a node on
# 127.0.0.1, a process's resident memory, waiting for a node to answer.
import socket, time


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
