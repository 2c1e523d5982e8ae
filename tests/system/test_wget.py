"""wget as the management software runs it: downloads and uploads against
lighttpd and scripted servers in a private network namespace, over HTTP and
verified TLS; exit codes, messages, files byte for byte, requests as
received, and the peers curl and GNU wget on the same servers."""
import gzip
import os
import pathlib
import socket
import subprocess
import threading
import time

import pytest

from conftest import OUT, child_env
import transfer_net as tn

PASSWORD = "pa:ss word"


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return tn.Pki(tmp_path_factory.mktemp("pki"))


class Scene:
    def __init__(self, tree, workdir, pki):
        self.tree = tree
        self.dir = workdir
        self.pki = pki
        self.procs = tn.Processes()
        self.servers = []
        self.next_port = tn.SCRIPT_PORT
        self.docroot = None

    def env(self, extra=None):
        env = {"SSL_CERT_FILE": str(self.pki.ca_file), "SSL_CERT_DIR": str(self.dir / "no-certs")}
        env.update(extra or {})
        return env

    def wget(self, *args, timeout=90, env=None, cwd=None):
        """Runs kaltrop wget ARGS; the CompletedProcess."""
        return subprocess.run([str(self.tree.kaltrop), "wget", *[str(a) for a in args]],
                              capture_output=True, env=child_env(self.env(env)),
                              cwd=cwd or self.dir, timeout=timeout)

    def start_wget(self, *args):
        return subprocess.Popen([str(self.tree.kaltrop), "wget", *[str(a) for a in args]],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=child_env(self.env()), cwd=self.dir)

    def web(self):
        if self.docroot is None:
            tn.start_dnsmasq(self.procs, self.dir)
            self.docroot, self.uploads = tn.start_lighttpd(self.procs, self.dir, self.pki)
        return self.docroot

    def dns(self):
        tn.start_dnsmasq(self.procs, self.dir)

    def script(self, answer, tls=None, host="127.0.0.1", read=True):
        s = tn.Scripted(answer, self.next_port, host=host, tls=tls, read=read)
        self.next_port += 1
        self.servers.append(s)
        return s

    def close(self):
        for s in self.servers:
            s.close()
        self.procs.stop()


@pytest.fixture
def net(tree, tmp_path, pki):
    with tn.private_netns():
        scene = Scene(tree, tmp_path, pki)
        try:
            yield scene
        finally:
            scene.close()


def data_of(size, seed=7):
    return bytes((i * 131 + seed + (i >> 8)) & 0xFF for i in range(size))


def ok_ip(ip="127.0.0.1"):
    return f"The IP is [{ip}]\n".encode()


def err(text):
    return f"wget: {text}\n".encode()


# ---- Answers of scripted servers ----

def reply(head, body=b"", close=True):
    """An answer that sends the head lines and the body, then closes."""
    def answer(conn, index):
        conn.sendall(head.encode("latin-1") + body)
    return answer


def replies(*answers):
    """One answer per connection in turn (the last one repeats)."""
    def answer(conn, index):
        answers[min(index, len(answers) - 1)](conn, index)
    return answer


def silent(conn, index):
    time.sleep(45)


def ok200(body, extra=""):
    return reply(f"HTTP/1.1 200 OK\r\nContent-Length: {len(body)}\r\n{extra}\r\n", body)


# ---- Downloads from lighttpd ----

SCHEMES = [pytest.param(False, id="http"), pytest.param(True, id="https")]


def web_args(tls, path, *extra, host="127.0.0.1"):
    args = ["-g", "-r", path, *extra]
    if tls:
        args += ["-a", "1", "-P", tn.TLS_PORT]
    else:
        args += ["-P", tn.HTTP_PORT]
    return [*args, host]


@pytest.mark.parametrize("tls", SCHEMES)
def test_downloads_whole_files_and_ranges(net, tls):
    docroot = net.web()
    data = data_of(100000)
    (docroot / "files" / "f.bin").write_bytes(data)
    (docroot / "files" / "empty").write_bytes(b"")
    cases = [
        ("/files/f.bin", [], data),
        ("/files/empty", [], b""),
        ("/files/f.bin", ["-b", "10", "-e", "100"], data[10:110]),
        ("/files/f.bin", ["-e", "100"], data[-100:]),
        ("/files/f.bin", ["-b", "99990"], data[99990:]),
        ("/files/f.bin", ["-b", "0", "-e", "1"], data[:1]),
        ("/files/f.bin", ["-m", "100000"], data),
    ]
    for path, extra, want in cases:
        out = net.dir / "out.bin"
        r = net.wget(*web_args(tls, path, "-l", out, *extra))
        assert (r.returncode, r.stdout, r.stderr) == (0, ok_ip(), b""), (path, extra)
        assert out.read_bytes() == want, (path, extra)
        # The peer fetches the same bytes.
        rng = []
        if extra[:1] == ["-b"] or extra[:1] == ["-e"]:
            b = int(extra[1]) if extra[0] == "-b" else None
            e = int(extra[extra.index("-e") + 1]) if "-e" in extra else None
            rng = ["-r", f"{b}-{b + e - 1}" if b is not None and e else f"{b}-" if b is not None
                   else f"-{e}"]
        scheme = "https" if tls else "http"
        port = tn.TLS_PORT if tls else tn.HTTP_PORT
        c = subprocess.run(["curl", "-sS", "--cacert", str(net.pki.ca_file), *rng,
                            f"{scheme}://127.0.0.1:{port}{path}"], capture_output=True, timeout=60)
        assert c.stdout == want, (path, extra, c.stderr)


@pytest.mark.parametrize("tls", SCHEMES)
def test_download_failures(net, tls):
    docroot = net.web()
    (docroot / "files" / "f.bin").write_bytes(data_of(5000))
    out = net.dir / "never"
    cases = [
        ("/files/missing", [], 242, err("404 error")),
        ("/files/f.bin", ["-m", "4999"], 242, err("file too large")),
        ("/loop/x", [], 243, err("too many redirections")),
        ("/basic/f", [], 244, err("auth error")),
        ("/basic/f", ["-u", "admin", "-p", "wrong"], 244, err("auth error")),
        ("/basic/f", ["-u", "admin"], 244, err("auth error")),
        ("/digest/f", ["-u", "admin", "-p", "wrong"], 244, err("auth error")),
    ]
    for path, extra, code, message in cases:
        r = net.wget(*web_args(tls, path, "-l", out, *extra))
        assert (r.returncode, r.stdout, r.stderr) == (code, ok_ip(), message), (path, extra)
        assert not out.exists()


@pytest.mark.parametrize("tls", SCHEMES)
def test_redirections_and_authentication(net, tls):
    docroot = net.web()
    data = data_of(3000, 3)
    for d in ("files", "basic", "digest"):
        (docroot / d / "f").write_bytes(data)
    cases = [
        ("/moved/f", []),
        ("/basic/f", ["-u", "admin", "-p", "s3cret"]),
        ("/basic/f", ["-u", "ops", "-p", PASSWORD]),
        ("/digest/f", ["-u", "admin", "-p", "s3cret"]),
        ("/digest/f", ["-u", "ops", "-p", PASSWORD]),
    ]
    if not tls:
        # An absolute redirection names the plain server: the TLS mode stays.
        cases.append(("/away/f", []))
    for path, extra in cases:
        out = net.dir / "out"
        r = net.wget(*web_args(tls, path, "-l", out, *extra))
        assert (r.returncode, r.stdout, r.stderr) == (0, ok_ip(), b""), (path, extra)
        assert out.read_bytes() == data
        out.unlink()
    # GNU wget and curl get in with the same credentials.
    if not tls:
        g = subprocess.run(["wget", "-q", "-O", "-", "--user", "admin", "--password", "s3cret",
                            f"http://127.0.0.1:{tn.HTTP_PORT}/digest/f"], capture_output=True,
                           timeout=60)
        assert g.stdout == data


def test_gzip_output_and_chunked_bodies(net):
    docroot = net.web()
    data = data_of(200000)
    (docroot / "files" / "f.bin").write_bytes(data)
    out = net.dir / "f.gz"
    r = net.wget(*web_args(False, "/files/f.bin", "-l", out, "-c"))
    assert (r.returncode, r.stderr) == (0, b"")
    assert gzip.decompress(out.read_bytes()) == data
    r = net.wget(*web_args(True, "/files/f.bin", "-l", out, "-c", "-b", "5", "-e", "7"))
    assert (r.returncode, r.stderr) == (0, b"")
    assert gzip.decompress(out.read_bytes()) == data[5:12]

    stream = tn.stream_cgi_body()
    out = net.dir / "stream"
    r = net.wget(*web_args(False, "/cgi/stream.cgi", "-l", out))
    assert (r.returncode, r.stdout, r.stderr) == (0, ok_ip(), b"")
    assert out.read_bytes() == stream
    g = subprocess.run(["wget", "-q", "-O", "-", f"http://127.0.0.1:{tn.HTTP_PORT}/cgi/stream.cgi"],
                       capture_output=True, timeout=60)
    assert g.stdout == stream
    # Chunked bodies are not read over TLS.
    r = net.wget(*web_args(True, "/cgi/stream.cgi", "-l", out))
    assert (r.returncode, r.stdout, r.stderr) == (243, ok_ip(), err("https not supported"))


def multipart(name, data):
    b = b"UxaasvXumvbkrDmqjFogarxxy"
    return (b"--" + b + b"\r\nContent-Disposition: form-data; name=\"Morvex\"; filename=\"" +
            name.encode() + b"\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data +
            b"\r\n--" + b + b"--\r\n")


def test_upload_request_as_received(net):
    data = data_of(20)
    src = net.dir / "x.cfg"
    src.write_bytes(data)
    s = net.script(reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"))
    r = net.wget("-s", "-l", src, "-r", "/up/load", "-P", s.port, "127.0.0.1")
    assert (r.returncode, r.stdout, r.stderr) == (0, ok_ip(), b"")
    body = multipart("x.cfg", data)
    assert len(body) == 20 + 5 + 164
    want = ("POST /up/load HTTP/1.1\r\n"
            f"Host: 127.0.0.1:{s.port}\r\nUser-Agent: Wget\r\n"
            "Content-Type: multipart/form-data; boundary=UxaasvXumvbkrDmqjFogarxxy\r\n"
            "Cache-Control:no-cache\r\n"
            f"Host: 127.0.0.1:{s.port}\r\nUser-Agent: Wget\r\nContent-Length: 189\r\n\r\n")
    assert s.requests == [want.encode() + body]


@pytest.mark.parametrize("tls", SCHEMES)
def test_upload_with_authentication(net, tls):
    data = data_of(70000)
    src = net.dir / "big.img"
    src.write_bytes(data)
    pem = net.pki.good if tls else None
    for challenge in ['Basic realm="gw"', 'Digest realm="gw", nonce="abc", qop="auth-int"']:
        s = net.script(replies(reply(f"HTTP/1.1 401 No\r\nWWW-Authenticate: {challenge}\r\n"
                                     "Content-Length: 0\r\n\r\n"),
                               reply("HTTP/1.1 200 OK\r\n\r\n")), tls=pem)
        args = ["-s", "-l", src, "-r", "/u", "-P", s.port, "-u", "admin", "-p", "s3cret"]
        if tls:
            args += ["-a", "1"]
        r = net.wget(*args, "127.0.0.1")
        assert (r.returncode, r.stderr) == (0, b""), challenge
        assert len(s.requests) == 2
        for req in s.requests:
            assert req.endswith(multipart("big.img", data))
        first, second = (dict(tn.headers(q)[1]) for q in s.requests)
        assert "Authorization" not in first
        if challenge.startswith("Basic"):
            assert second["Authorization"] == "Basic YWRtaW46czNjcmV0"
        else:
            import hashlib
            h = lambda t: hashlib.md5(t.encode("latin-1") if isinstance(t, str) else t).hexdigest()
            auth = second["Authorization"]
            cnonce = auth.split('cnonce="')[1].split('"')[0]
            ha1 = h("admin:gw:s3cret")
            ha2 = h("POST:/u:" + h(multipart("big.img", data)))
            assert f'response="{h(f"{ha1}:abc:00000001:{cnonce}:auth-int:{ha2}")}"' in auth
            assert 'qop="auth-int"' in auth and 'uri="/u"' in auth


def test_upload_to_lighttpd(net):
    net.web()
    data = data_of(30000)
    src = net.dir / "cfg.bin"
    src.write_bytes(data)
    r = net.wget("-s", "-l", src, "-r", "/cgi/upload.cgi", "-P", tn.HTTP_PORT, "127.0.0.1")
    if r.returncode == 243 and b"400" in r.stderr:
        pytest.xfail("lighttpd refuses the second Host line the upload sends")
    assert (r.returncode, r.stderr) == (0, b"")
    assert (net.uploads / "body").read_bytes() == multipart("cfg.bin", data)


def test_upload_failures(net):
    s = net.script(reply("HTTP/1.1 200 OK\r\n\r\n"))
    r = net.wget("-s", "-l", net.dir / "nope", "-r", "/u", "-P", s.port, "127.0.0.1")
    assert (r.returncode, r.stdout) == (242, ok_ip())
    assert r.stderr == f"wget: can't open '{net.dir}/nope': No such file or directory\n".encode()
    assert s.requests == []


# ---- Requests and answers of scripted servers ----

def test_request_lines(net):
    body = b"0123456789"
    cases = [
        (["-r", "/a/b", "-v", "-z", "x"], "GET /a/b HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: Wget\r\n"
                         "Connection: close\r\n\r\n"),
        (["-r", "/x?y=1", "-D", "gw.example"],
         "GET /x?y=1 HTTP/1.1\r\nHost: gw.example\r\nUser-Agent: Wget\r\nConnection: close\r\n\r\n"),
        (["-r", "/r", "-b", "10", "-e", "100"],
         "GET /r HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: Wget\r\n"
         "Range: bytes=10-109\r\nConnection: close\r\n\r\n"),
        (["-r", "/r", "-e", "100"],
         "GET /r HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: Wget\r\n"
         "Range: bytes=-100\r\nConnection: close\r\n\r\n"),
        (["-r", "/r", "-b", "5"],
         "GET /r HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: Wget\r\n"
         "Range: bytes=5-\r\nConnection: close\r\n\r\n"),
        (["-r", "/r", "-b", "0", "-e", "1"],
         "GET /r HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: Wget\r\n"
         "Range: bytes=0-0\r\nConnection: close\r\n\r\n"),
    ]
    for args, want in cases:
        s = net.script(reply("HTTP/1.1 206 Partial\r\nContent-Length: 10\r\n\r\n", body))
        out = net.dir / "f"
        r = net.wget("-g", "-l", out, "-P", s.port, *args, "-B", "127.0.0.1", "127.0.0.1")
        assert s.requests == [want.format(port=s.port).encode()], args
        if any(a in args for a in ("-b", "-e")):
            assert (r.returncode, r.stderr) == (0, b"")
            assert out.read_bytes() == body
        else:
            # A part nobody asked for is refused.
            assert (r.returncode, r.stderr) == (242, err("404 error"))


def test_ipv6_literal_and_names(net):
    net.dns()
    body = b"six"
    s6 = net.script(ok200(body), host="::1")
    s4 = net.script(ok200(body))
    out = net.dir / "f"
    r = net.wget("-g", "-l", out, "-r", "/f", "-P", s6.port, "::1")
    assert (r.returncode, r.stdout, r.stderr) == (0, ok_ip("::1"), b"")
    assert tn.headers(s6.requests[-1])[1][0] == ("Host", f"[::1]:{s6.port}")
    # A name with both kinds of address goes to the IPv6 one.
    r = net.wget("-g", "-l", out, "-r", "/f", "-P", s6.port, "web.test")
    assert (r.returncode, r.stdout, r.stderr) == (0, ok_ip("::1"), b"")
    assert tn.headers(s6.requests[-1])[1][0] == ("Host", f"web.test:{s6.port}")
    r = net.wget("-g", "-l", out, "-r", "/f", "-P", s4.port, "v4.test")
    assert (r.returncode, r.stdout, r.stderr) == (0, ok_ip("127.0.0.1"), b"")
    # -A names the address to connect to; the Host line still names the host.
    r = net.wget("-g", "-l", out, "-r", "/f", "-P", s4.port, "-A", "v4.test", "gw.example")
    assert (r.returncode, r.stdout, r.stderr) == (0, ok_ip("127.0.0.1"), b"")
    assert tn.headers(s4.requests[-1])[1][0] == ("Host", f"gw.example:{s4.port}")
    assert out.read_bytes() == body
    r = net.wget("-g", "-l", out, "-r", "/f", "-P", s4.port, "unknown.test")
    assert (r.returncode, r.stdout, r.stderr) == (243, b"Please check your Http URL unknown.test! \n",
                                                  b"")


def test_bodies_and_their_faults(net):
    d = data_of(1000)
    chunked = b"".join(b"%x\r\n" % n + d[:n] + b"\r\n" for n in (1, 300, 699)) + b"0\r\n\r\n"
    cases = [
        # (answer, extra options, exit code, message, file or None)
        (ok200(d), [], 0, b"", d),
        (reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", d), [], 0, b"", d[:10]),
        (reply("HTTP/1.1 200 OK\r\n\r\n", d), [], 0, b"", d),
        (reply("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n", d), [], 243,
         err("unexpected end of file"), None),
        (reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked), [], 0, b"",
         d[:1] + d[:300] + d[:699]),
        (reply("HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n",
               b"3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n"), [], 0, b"", b"abc"),
        (reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"zz\r\nabc"), [], 243,
         err("bad chunk size"), None),
        (reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"3\r\nabcX\r\n0\r\n\r\n"),
         [], 243, err("bad chunk size"), None),
        (reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"10\r\nabc"), [], 243,
         err("unexpected end of file"), None),
        (reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"3\r\nabc\r\n"), [], 243,
         err("unexpected end of file"), None),
        (reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
               b"fffffffffffffffffff\r\n"), [], 243, err("bad chunk size"), None),
        (reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked), ["-m", "500"],
         242, err("file too large"), None),
        # -m holds over all chunks, also after one that used it up exactly.
        (reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked), ["-m", "301"],
         242, err("file too large"), None),
        (reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked), ["-m", "1000"],
         0, b"", d[:1] + d[:300] + d[:699]),
        (reply("HTTP/1.1 200 OK\r\n\r\n", d), ["-m", "999"], 242, err("file too large"), None),
        (reply("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", d), ["-m", "999"], 242,
         err("file too large"), None),
        (reply("HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", d), [], 242,
         err("file too large"), None),
        (reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", d), [], 243,
         err("server wants to do gzip transfer encoding"), None),
        # A 200's own headers never land in the file, Location or not.
        (reply("HTTP/1.1 200 OK\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 1000\r\n"
               "X-After: 1\r\n\r\n", d), [], 0, b"", d),
        (reply("HTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n",
               b"abc"), [], 0, b"", b"abc"),
        (reply("HTTP/1.1 500 Internal\x1b[31mred\r\n\r\n"), [], 243,
         err("server returned error: HTTP/1.1 500 Internal"), None),
        (reply("HTTP/1.1 307 Temporary\r\nLocation: /y\r\n\r\n"), [], 243,
         err("server returned error: HTTP/1.1 307 Temporary"), None),
        (reply("HTTP/1.1 200 OK\r\nBad Header: x\x07y\r\n\r\n"), [], 243,
         err("bad header line: Bad Header: x"), None),
        (reply(""), [], 243, err("no response from server"), None),
        (reply("HTTP/1.1 200 OK\r\nX: 1\r\n"), [], 243, err("fgets"), None),
        # A whole file where a range was asked: the client cuts the range.
        (ok200(d), ["-b", "10", "-e", "100"], 0, err("ok"), d[10:110]),
        (ok200(d), ["-b", "0", "-e", "1"], 0, err("ok"), d[:1]),
        (ok200(d), ["-e", "100"], 0, err("ok"), d[900:]),
        (ok200(d), ["-b", "990"], 0, b"", d[990:]),
        (ok200(d), ["-b", "991", "-e", "10"], 242, err("range beyond the end of the file"), None),
        (ok200(d), ["-e", "1001"], 242, err("range beyond the end of the file"), None),
        (ok200(d), ["-b", "1000"], 242, err("range beyond the end of the file"), None),
        (reply("HTTP/1.1 200 OK\r\n\r\n", d), ["-e", "100"], 242,
         err("range beyond the end of the file"), None),
        (reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked),
         ["-b", "1", "-e", "300"], 0, err("ok"), d[:300]),
    ]
    for answer, extra, code, message, want in cases:
        s = net.script(answer)
        out = net.dir / "f"
        if out.exists():
            out.unlink()
        r = net.wget("-g", "-l", out, "-r", "/f", "-P", s.port, *extra, "127.0.0.1")
        assert (r.returncode, r.stdout, r.stderr) == (code, ok_ip(), message), (extra, message)
        if want is not None:
            assert out.read_bytes() == want, (extra, message)


def test_redirections_and_credentials_stay_with_their_server(net):
    body = b"moved here"
    other = net.script(replies(reply("HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=x\r\n\r\n")))
    first = net.script(reply(f"HTTP/1.1 302 Found\r\nLocation: http://thief@127.0.0.1:{other.port}"
                             "/elsewhere\r\nContent-Length: 0\r\n\r\n"))
    out = net.dir / "f"
    r = net.wget("-g", "-l", out, "-r", "/f", "-P", first.port, "-u", "admin", "-p", "s3cret",
                 "127.0.0.1")
    assert (r.returncode, r.stdout, r.stderr) == (244, ok_ip(), err("auth error"))
    assert tn.headers(other.requests[0]) == (
        "GET /elsewhere HTTP/1.1", [("Host", f"127.0.0.1:{other.port}"), ("User-Agent", "Wget"),
                                    ("Connection", "close")])

    # Authorized at the first server, redirected to another: none goes there.
    target = net.script(ok200(body))
    start = net.script(replies(
        reply("HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=x\r\n\r\n"),
        reply(f"HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:{target.port}\r\n\r\n")))
    r = net.wget("-g", "-l", out, "-r", "/f", "-P", start.port, "-u", "admin", "-p", "s3cret",
                 "127.0.0.1")
    assert (r.returncode, r.stderr) == (0, b"")
    assert out.read_bytes() == body
    assert dict(tn.headers(start.requests[1])[1])["Authorization"] == "Basic YWRtaW46czNjcmV0"
    assert tn.headers(target.requests[0]) == (
        "GET / HTTP/1.1", [("Host", f"127.0.0.1:{target.port}"), ("User-Agent", "Wget"),
                           ("Connection", "close")])
    # curl sends the same Basic value.
    c = subprocess.run(["curl", "-s", "-o", "/dev/null", "-u", "admin:s3cret",
                        f"http://127.0.0.1:{start.port}/f"], capture_output=True, timeout=60)
    assert dict(tn.headers(start.requests[-1])[1])["Authorization"] == "Basic YWRtaW46czNjcmV0"

    # Relative and absolute redirections keep their "/"; five in a row fail.
    s = net.script(replies(reply("HTTP/1.1 301 M\r\nLocation: /a/b?c\r\n\r\n"),
                           reply("HTTP/1.1 303 M\r\nLocation: http://127.0.0.1:%d?q\r\n\r\n" % 0)))
    s.answer = replies(reply("HTTP/1.1 301 M\r\nLocation: /a/b?c\r\n\r\n"),
                       reply(f"HTTP/1.1 303 M\r\nLocation: http://127.0.0.1:{s.port}?q\r\n\r\n"))
    r = net.wget("-g", "-l", out, "-r", "/f", "-P", s.port, "127.0.0.1")
    assert (r.returncode, r.stderr) == (243, err("too many redirections"))
    assert [tn.headers(q)[0] for q in s.requests] == [
        "GET /f HTTP/1.1", "GET /a/b?c HTTP/1.1", "GET /?q HTTP/1.1", "GET /?q HTTP/1.1"]
    s = net.script(reply("HTTP/1.1 302 M\r\nLocation: ftp://x/\x1b[0m\r\n\r\n"))
    r = net.wget("-g", "-l", out, "-r", "/f", "-P", s.port, "127.0.0.1")
    assert (r.returncode, r.stderr) == (243, err("not an https or http url: ftp://x/"))


def test_authentication_answers(net):
    out = net.dir / "f"
    # A second 401 after the answer: refused.
    s = net.script(reply('HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm="x"\r\n\r\n'))
    r = net.wget("-g", "-l", out, "-r", "/f", "-P", s.port, "-u", "admin", "-p", "s3cret",
                 "127.0.0.1")
    assert (r.returncode, r.stderr) == (244, err("auth error"))
    assert len(s.requests) == 2
    # The 401 page's length is no download: -m holds for the file alone.
    s = net.script(replies(
        reply('HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm="x"\r\nContent-Length: 5000\r\n'
              'Transfer-Encoding: gzip\r\n\r\n'),
        ok200(b"abc")))
    r = net.wget("-g", "-l", out, "-r", "/f", "-P", s.port, "-u", "admin", "-p", "s3cret",
                 "-m", "10", "127.0.0.1")
    assert (r.returncode, r.stderr) == (0, b"")
    assert out.read_bytes() == b"abc"
    cases = [
        ('Negotiate abc', 244, err("no response from server")),
        ('Digest realm="x"', 244, err("lack fields")),
        ('Digest realm="' + "r" * 200 + '", nonce=1', 244, err("parse auth header error")),
    ]
    for challenge, code, message in cases:
        s = net.script(reply(f"HTTP/1.1 401 No\r\nWWW-Authenticate: {challenge}\r\n\r\n"))
        r = net.wget("-g", "-l", out, "-r", "/f", "-P", s.port, "-u", "a", "-p", "b", "127.0.0.1")
        assert (r.returncode, r.stderr) == (code, message), challenge
    s = net.script(reply('HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm="x"\r\n\r\n'))
    r = net.wget("-g", "-l", out, "-r", "/f", "-P", s.port, "-u", "u" * 200, "-p", "p" * 60,
                 "127.0.0.1")
    assert (r.returncode, r.stderr) == (244, err("buffer overflow"))


def test_line_breaks_in_options_are_refused(net):
    s = net.script(ok200(b"x"))
    for opt in ("-r", "-D", "-u", "-p"):
        value = "/a\r\nX-Injected: 1" if opt == "-r" else "a\nb"
        args = ["-g", "-l", net.dir / "f", "-P", s.port, opt, value]
        if opt != "-r":
            args += ["-r", "/f"]
        r = net.wget(*args, "127.0.0.1")
        assert (r.returncode, r.stdout, r.stderr) == (243, b"", err(f"line break in {opt}")), opt
    assert s.requests == []


def test_password_leaves_the_command_line(net):
    gate = threading.Event()

    def answer(conn, index):
        gate.wait(30)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx")
    s = net.script(answer)
    p = net.start_wget("-g", "-l", net.dir / "f", "-r", "/f", "-P", s.port, "-u", "admin",
                       "-p", "Sup3rSecret", "127.0.0.1")
    try:
        deadline = time.monotonic() + 30
        while not s.requests and time.monotonic() < deadline:
            time.sleep(0.02)
        cmdline = pathlib.Path(f"/proc/{p.pid}/cmdline").read_bytes()
        assert b"Sup3rSecret" not in cmdline
        assert b"admin" in cmdline
    finally:
        gate.set()
        out, errout = p.communicate(timeout=60)
    assert (p.returncode, errout) == (0, b"")


def test_connection_failures(net):
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    r = net.wget("-g", "-l", net.dir / "f", "-r", "/", "-P", port, "127.0.0.1")
    assert (r.returncode, r.stdout, r.stderr) == (
        241, ok_ip(), err("cannot connect to remote host (127.0.0.1): Connection refused"))


def test_usage_errors(net):
    cases = [
        ["-l", "f", "h"],                 # neither -g nor -s
        ["-g", "h"],                      # no -l
        ["-g", "-l", "f", "-e", "0", "h"],
        ["-g", "-l", "f", "-b", "x", "h"],
        ["-g", "-l", "f", "-m", "-5", "h"],
        ["-g", "-l", "f", "-e", "99999999999999999999", "h"],
        ["-g", "-l", "f", "h1", "h2"],
        ["-g", "-l", "f"],
    ]
    for args in cases:
        r = net.wget(*args)
        assert r.returncode == 243, args
        assert b"\nUsage: wget [OPTION]... HOST\n" in r.stderr, args


# ---- TLS ----

def test_tls_verification(net):
    net.dns()
    body = b"secret config"
    good = net.script(ok200(body), tls=net.pki.good)
    wrong = net.script(ok200(body), tls=net.pki.wrong_name)
    foreign = net.script(ok200(body), tls=net.pki.foreign)
    out = net.dir / "f"
    r = net.wget("-g", "-a", "1", "-l", out, "-r", "/f", "-P", good.port, "v4.test")
    assert (r.returncode, r.stdout, r.stderr) == (0, ok_ip(), b"")
    assert out.read_bytes() == body
    assert good.sni == ["v4.test"]
    # Mode 3 verifies the same way.
    r = net.wget("-g", "-a", "3", "-l", out, "-r", "/f", "-P", good.port, "-D", "web.test",
                 "-A", "127.0.0.1", "v4.test")
    assert (r.returncode, r.stderr) == (0, b"")
    assert good.sni[-1] == "web.test"
    # An address is checked against the certificate's addresses, without SNI.
    r = net.wget("-g", "-a", "1", "-l", out, "-r", "/f", "-P", good.port, "127.0.0.1")
    assert (r.returncode, r.stderr) == (0, b"")
    assert good.sni[-1] is None
    bad = [
        (wrong, ["v4.test"], "certificate verify failed"),
        (foreign, ["v4.test"], "certificate verify failed"),
        # -A never names the peer to verify.
        (good, ["-A", "127.0.0.1", "gw.example"], "certificate verify failed"),
    ]
    for server, tail, reason in bad:
        out.unlink(missing_ok=True)
        r = net.wget("-g", "-a", "1", "-l", out, "-r", "/f", "-P", server.port, *tail)
        assert r.returncode == 243, tail
        assert r.stdout == ok_ip()
        assert r.stderr.startswith(b"wget: ssl connect: "), r.stderr
        assert not out.exists()
    assert wrong.sni == ["v4.test"] and wrong.requests == []
    # Without our CA the server is unknown.
    r = net.wget("-g", "-a", "1", "-l", out, "-r", "/f", "-P", good.port, "v4.test",
                 env={"SSL_CERT_FILE": "/dev/null"})
    assert r.returncode == 243 and r.stderr.startswith(b"wget: ssl connect: ")


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_tls_versions(net):
    import ssl as pyssl
    old = net.script(ok200(b"x"), tls=net.pki.good)
    old.ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    old.ctx.minimum_version = pyssl.TLSVersion.TLSv1_1
    old.ctx.maximum_version = pyssl.TLSVersion.TLSv1_1
    # The server does speak TLS 1.1: curl gets through when allowed to.
    c = subprocess.run(["curl", "-s", "--cacert", str(net.pki.ca_file), "--tlsv1.1", "--tls-max",
                        "1.1", "--ciphers", "DEFAULT@SECLEVEL=0",
                        f"https://127.0.0.1:{old.port}/f"], capture_output=True, timeout=60)
    assert c.stdout == b"x"
    r = net.wget("-g", "-a", "1", "-l", net.dir / "f", "-r", "/f", "-P", old.port, "127.0.0.1")
    assert r.returncode == 243 and r.stderr.startswith(b"wget: ssl connect: ")
    v12 = net.script(ok200(b"y"), tls=net.pki.good)
    v12.ctx.maximum_version = pyssl.TLSVersion.TLSv1_2
    r = net.wget("-g", "-a", "1", "-l", net.dir / "f", "-r", "/f", "-P", v12.port, "127.0.0.1")
    assert (r.returncode, r.stderr) == (0, b"")
    assert (net.dir / "f").read_bytes() == b"y"


def test_tls_request_size(net):
    s = net.script(ok200(b"x"), tls=net.pki.good)
    r = net.wget("-g", "-a", "1", "-l", net.dir / "f", "-r", "/" + "a" * 4100, "-P", s.port,
                 "127.0.0.1")
    assert (r.returncode, r.stderr) == (243, err("request too long"))
    r = net.wget("-g", "-a", "1", "-l", net.dir / "f", "-r", "/" + "a" * 3000, "-P", s.port,
                 "127.0.0.1")
    assert (r.returncode, r.stderr) == (0, b"")


def test_long_header_lines(net):
    # A long line is cut over HTTP; over TLS it must fit the receive buffer.
    def long_header(n):
        return reply(f"HTTP/1.1 200 OK\r\nX-Long: {'a' * n}\r\nContent-Length: 3\r\n\r\n", b"abc")
    cases = [
        (None, 5000, 0, b""),
        (net.pki.good, 4000, 0, b""),
        (net.pki.good, 5000, 243, err("ssl fgets")),
    ]
    for pem, n, code, message in cases:
        s = net.script(long_header(n), tls=pem)
        out = net.dir / "f"
        out.unlink(missing_ok=True)
        args = ["-a", "1"] if pem else []
        r = net.wget("-g", "-l", out, "-r", "/f", "-P", s.port, *args, "127.0.0.1")
        assert (r.returncode, r.stdout, r.stderr) == (code, ok_ip(), message), (pem, n)
        if code == 0:
            assert out.read_bytes() == b"abc"


def test_tls_body_to_the_end_of_data(net):
    # A body without a length ends with the connection: over TLS only the
    # server's close notification ends it; a bare close fails as a read
    # error, as the body may have been cut.
    def bare_close(conn, index):
        conn.sendall(b"HTTP/1.1 200 OK\r\n\r\nbody-to-eof")

    def notified(conn, index):
        bare_close(conn, index)
        conn.unwrap()
    cases = [(notified, 0, b""), (bare_close, 243, err("read error"))]
    for answer, code, message in cases:
        s = net.script(answer, tls=net.pki.good)
        out = net.dir / "f"
        r = net.wget("-g", "-a", "1", "-l", out, "-r", "/f", "-P", s.port, "127.0.0.1")
        assert (r.returncode, r.stdout, r.stderr) == (code, ok_ip(), message), answer
        assert out.read_bytes() == b"body-to-eof"


def test_tls_library_is_loaded_only_by_https(tree):
    r = subprocess.run([str(tree.kaltrop), "cat", "/proc/self/maps"], capture_output=True,
                       env=child_env({}), timeout=30)
    assert r.returncode == 0
    for lib in (b"libssl", b"libcrypto", b"libz.so"):
        assert lib not in r.stdout


def test_missing_tls_library(tree, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root for a mount namespace")
    if tree.target:  # the target's library, in its sysroot
        lib = str(pathlib.Path(os.environ.get("KX_MIPS_SYSROOT", OUT / "mips-sysroot"))
                  / "usr" / "lib" / "libssl.so.3")
    else:
        lib = subprocess.run(["sh", "-c",
                              "ldconfig -p | sed -n 's/.*libssl.so.3 (libc6,x86-64) => //p'"],
                             capture_output=True, text=True).stdout.split("\n")[0]
    assert lib
    script = f'mount --bind /dev/null "{os.path.realpath(lib)}" && exec "$@"'
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                        str(tree.kaltrop), "wget", "-g", "-a", "1", "-l", str(tmp_path / "f"),
                        "-r", "/", "192.0.2.1"], capture_output=True, env=child_env({}),
                       timeout=30)
    assert r.returncode == 243
    assert r.stdout == b""
    assert r.stderr.startswith(b"wget: ") and b"libssl.so.3" in r.stderr, r.stderr
    assert r.stderr.count(b"\n") == 1


# ---- The watchdog ----

def test_watchdog_ends_stalled_transfers(net):
    cases = [
        (silent, b""),  # accepts, says nothing
        (lambda conn, i: (conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"),
                          time.sleep(45)), b"abc"),
    ]
    procs = []
    for answer, _ in cases:
        s = net.script(answer)
        procs.append((net.start_wget("-g", "-l", net.dir / f"f{s.port}", "-r", "/", "-P", s.port,
                                     "127.0.0.1"), s))

    def endless(conn, index):
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        try:
            for _ in range(4000):
                conn.sendall(b"X-More: 1\r\n")
                time.sleep(0.01)
        except OSError:
            pass
    def endless_continues(conn, index):
        try:
            for _ in range(4000):
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                time.sleep(0.01)
        except OSError:
            pass
    # A TLS server that never answers the handshake.
    s = net.script(silent, read=False)
    procs.append((net.start_wget("-g", "-a", "1", "-l", net.dir / "tls", "-r", "/", "-P", s.port,
                                 "127.0.0.1"), s))
    for answer in (endless, endless_continues):
        s = net.script(answer)
        procs.append((net.start_wget("-g", "-l", net.dir / f"endless{s.port}", "-r", "/", "-P",
                                     s.port, "127.0.0.1"), s))
    for p, s in procs:
        start = time.monotonic()
        out, errout = p.communicate(timeout=90)
        assert (p.returncode, out, errout) == (242, ok_ip(), b"wget: Transfer timeout!\n\n")
    assert (net.dir / f"f{procs[1][1].port}").read_bytes() == b"abc"


def test_watchdog_ends_a_hanging_connect(net):
    # A listener whose queue is full drops the next handshake: connect hangs.
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(0)
    port = lsock.getsockname()[1]
    fillers = []
    for _ in range(3):
        f = socket.socket()
        f.setblocking(False)
        f.connect_ex(("127.0.0.1", port))
        fillers.append(f)
    try:
        r = net.wget("-g", "-l", net.dir / "f", "-r", "/", "-P", port, "127.0.0.1", timeout=90)
        assert (r.returncode, r.stdout, r.stderr) == (242, ok_ip(), b"wget: Transfer timeout!\n\n")
    finally:
        for f in fillers:
            f.close()
        lsock.close()
