"""The network scene of the transfer tests: a private network namespace with
only lo, the gateway's DNS relay (dnsmasq on 127.0.0.1 and ::1, port 53),
lighttpd over HTTP and TLS, a test CA with its certificates, and scripted
servers that record what they receive and answer as told.

The namespace is entered by the test's own thread (unshare), so every
server socket, thread and child process of the test lives in it, and left
again (setns) when the test ends; ports are fixed, as nothing else can use
that namespace."""
import contextlib
import ctypes
import os
import pathlib
import socket
import ssl
import subprocess
import threading
import time

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

HTTP_PORT = 8080
TLS_PORT = 8443
SCRIPT_PORT = 9000  # scripted servers use 9000 and up

NAMES = {
    # name: (IPv4 addresses, IPv6 addresses) as the relay answers them
    "web.test": (["127.0.0.1"], ["::1"]),
    "v4.test": (["127.0.0.1"], []),
    "other.test": (["127.0.0.1"], []),
}


@contextlib.contextmanager
def private_netns():
    """Runs the body in a fresh network namespace with lo up."""
    if os.geteuid() != 0:
        import pytest
        pytest.skip("the transfer tests need root for a network namespace")
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        if _libc.unshare(CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        yield
    finally:
        _libc.setns(home, CLONE_NEWNET)
        os.close(home)


def wait_port(port, host="127.0.0.1", timeout=20):
    """Waits until something listens on host:port."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    deadline = time.monotonic() + timeout
    while True:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            if s.connect_ex((host, port)) == 0:
                return
        if time.monotonic() > deadline:
            raise TimeoutError(f"nothing listens on {host}:{port}")
        time.sleep(0.02)


class Processes:
    """Daemons started for one test, ended (by pid) when it ends."""

    def __init__(self):
        self.procs = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def start_dnsmasq(procs, workdir, names=None):
    """The loopback relay on 127.0.0.1 and ::1 port 53, answering only
    `names` (default NAMES), started once it answers."""
    args = ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
            "--listen-address=127.0.0.1,::1", "--bind-interfaces", "--port=53", "--user=root",
            f"--pid-file={workdir}/dnsmasq.pid", "--log-facility=-", "--log-queries"]
    for name, (v4, v6) in (NAMES if names is None else names).items():
        for a in v4 + v6:
            args.append(f"--host-record={name},{a}")
    log = open(workdir / "dnsmasq.log", "wb")
    procs.start(args, stdout=log, stderr=log)
    # dnsmasq answers once its sockets are bound.
    deadline = time.monotonic() + 20
    q = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x03web\x04test\x00\x00\x01\x00\x01"
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            try:
                s.sendto(q, ("127.0.0.1", 53))
                if s.recv(512)[:2] == b"\x12\x34":
                    return
            except OSError:
                pass
        if time.monotonic() > deadline:
            raise TimeoutError("dnsmasq does not answer")


# ---- Certificates ----

def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(dirpath, name):
    """A CA key and self-signed certificate: (key, cert) paths."""
    key, cert = dirpath / f"{name}.key", dirpath / f"{name}.crt"
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", str(key), "-out", str(cert), "-days", "30", "-subj", f"/CN={name}",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=dirpath)
    return key, cert


def make_cert(dirpath, name, ca, sans):
    """A server key and certificate signed by `ca` for the subjectAltName
    entries `sans` ("DNS:x", "IP:y"); the path of one PEM with both."""
    key, csr, cert = dirpath / f"{name}.key", dirpath / f"{name}.csr", dirpath / f"{name}.crt"
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={name}", cwd=dirpath)
    ext = dirpath / f"{name}.ext"
    ext.write_text("subjectAltName=" + ",".join(sans) + "\nextendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", str(csr), "-CA", str(ca[1]), "-CAkey", str(ca[0]),
             "-CAcreateserial", "-out", str(cert), "-days", "30", "-extfile", str(ext), cwd=dirpath)
    pem = dirpath / f"{name}.pem"
    pem.write_bytes(cert.read_bytes() + key.read_bytes())
    return pem


class Pki:
    """The test CA and the certificates the TLS servers present."""

    def __init__(self, dirpath):
        self.dir = dirpath
        self.ca = make_ca(dirpath, "gateway-test-ca")
        self.ca_file = self.ca[1]
        self.foreign_ca = make_ca(dirpath, "foreign-ca")
        good = ["DNS:web.test", "DNS:v4.test", "DNS:localhost", "IP:127.0.0.1", "IP:::1"]
        self.good = make_cert(dirpath, "web", self.ca, good)
        self.wrong_name = make_cert(dirpath, "wrong", self.ca, ["DNS:elsewhere.test"])
        self.foreign = make_cert(dirpath, "foreign", self.foreign_ca, good)


# ---- lighttpd ----

UPLOAD_CGI = r"""
import os, sys
n = int(os.environ.get("CONTENT_LENGTH") or 0)
data = sys.stdin.buffer.read(n)
with open(os.path.join(os.environ["KX_UPLOADS"], "body"), "wb") as f:
    f.write(data)
sys.stdout.write("Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nstored\n")
"""

# Sends its answer in pieces without a length: lighttpd frames it in chunks.
STREAM_CGI = r"""
import os, sys
sys.stdout.buffer.write(b"Content-Type: application/octet-stream\r\n\r\n")
sys.stdout.buffer.flush()
block = bytes(range(256)) * 64
for i in range(20):
    sys.stdout.buffer.write(block[: 1000 + i * 397])
    sys.stdout.buffer.flush()
"""


def stream_cgi_body():
    block = bytes(range(256)) * 64
    return b"".join(block[: 1000 + i * 397] for i in range(20))


def digest_line(user, realm, password):
    import hashlib
    return f"{user}:{realm}:{hashlib.md5(f'{user}:{realm}:{password}'.encode()).hexdigest()}\n"


def start_lighttpd(procs, workdir, pki):
    docroot = workdir / "www"
    (docroot / "files").mkdir(parents=True)
    (docroot / "basic").mkdir()
    (docroot / "digest").mkdir()
    (docroot / "cgi").mkdir()
    uploads = workdir / "uploads"
    uploads.mkdir()
    (docroot / "cgi" / "upload.cgi").write_text(UPLOAD_CGI)
    (docroot / "cgi" / "stream.cgi").write_text(STREAM_CGI)
    (workdir / "users").write_text(digest_line("admin", "gw", "s3cret") +
                                   digest_line("ops", "gw", "pa:ss word"))
    conf = workdir / "lighttpd.conf"
    tls = f'ssl.engine = "enable"\n  ssl.pemfile = "{pki.good}"'
    conf.write_text(f"""
server.modules = ("mod_access", "mod_auth", "mod_authn_file", "mod_redirect", "mod_cgi",
                  "mod_openssl")
server.document-root = "{docroot}"
server.bind = "127.0.0.1"
server.port = {HTTP_PORT}
server.errorlog = "{workdir}/lighttpd-error.log"
server.max-request-size = 0
server.stream-response-body = 2
mimetype.assign = ("" => "application/octet-stream")
$SERVER["socket"] == "[::1]:{HTTP_PORT}" {{ }}
$SERVER["socket"] == "127.0.0.1:{TLS_PORT}" {{
  {tls}
}}
$SERVER["socket"] == "[::1]:{TLS_PORT}" {{
  {tls}
}}
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "{workdir}/users"
auth.require = ("/basic/" => ("method" => "basic", "realm" => "gw", "require" => "valid-user"),
                "/digest/" => ("method" => "digest", "realm" => "gw", "require" => "valid-user",
                               "algorithm" => "MD5"))
url.redirect = ("^/moved/(.*)$" => "/files/$1",
                "^/away/(.*)$" => "http://127.0.0.1:{HTTP_PORT}/files/$1",
                "^/loop/(.*)$" => "/loop/$1")
cgi.assign = (".cgi" => "/usr/bin/python3")
setenv.add-environment = ("KX_UPLOADS" => "{uploads}")
""")
    # mod_setenv is needed for the environment line.
    text = conf.read_text().replace('"mod_openssl")', '"mod_openssl", "mod_setenv")')
    conf.write_text(text)
    log = open(workdir / "lighttpd.out", "wb")
    procs.start(["lighttpd", "-D", "-f", str(conf)], stdout=log, stderr=log)
    wait_port(HTTP_PORT)
    wait_port(HTTP_PORT, "::1")
    wait_port(TLS_PORT)
    return docroot, uploads


# ---- Scripted servers ----

def read_request(conn, timeout=30):
    """One request as received: the head up to the empty line, and the body
    its Content-Length announces."""
    conn.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


class Scripted:
    """A server on 127.0.0.1 (or ::1) that calls answer(conn, index) for each
    connection in turn and records the bytes of each request."""

    def __init__(self, answer, port, host="127.0.0.1", tls=None, read=True):
        self.answer = answer
        self.port = port
        self.requests = []
        self.sni = []
        self.errors = []
        self.read = read
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.ctx = None
        if tls:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(tls)
            self.ctx.sni_callback = lambda s, name, c: self.sni.append(name)
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        index = 0
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            try:
                if self.ctx:
                    conn.settimeout(30)
                    try:
                        conn = self.ctx.wrap_socket(conn, server_side=True)
                    except (ssl.SSLError, OSError) as e:
                        self.errors.append(str(e))
                        conn.close()
                        continue
                if self.read:
                    self.requests.append(read_request(conn))
                self.answer(conn, index)
            except OSError as e:
                self.errors.append(str(e))
            finally:
                index += 1
                try:
                    conn.close()
                except OSError:
                    pass

    def close(self):
        self.stopped = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=5)


def headers(request):
    """The request's head as (request line, [(name, value)...])."""
    head = request.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    pairs = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        pairs.append((name, value.strip()))
    return lines[0], pairs
