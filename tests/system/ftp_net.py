"""The network scene of the FTP client tests: a private network namespace
with only lo, the gateway's DNS relay (dnsmasq on 127.0.0.1 and ::1, port
53), pyftpdlib logging every control line it receives, vsftpd, and a
scripted FTP server for the replies real servers do not give.

The namespace is entered by the test's own thread (unshare), so every server
socket, thread and child process of the test lives in it, and left again
(setns) when the test ends; ports are fixed, as nothing else uses that
namespace."""
import os
import socket
import threading
import time

# The namespace, the daemons' keeper and the relay are the wget tests' own.
import transfer_net
from transfer_net import Processes, private_netns, wait_port  # noqa: F401 (used by the tests)

PYFTP_PORT = 2121
VSFTPD_PORT = 2221
SCRIPT_PORT = 2321

NAMES = {
    # name: (IPv4 addresses, IPv6 addresses) as the relay answers them
    "ftp.test": (["127.0.0.1"], ["::1"]),
    "v4.test": (["127.0.0.1"], []),
}


def wait_for(cond, timeout=20):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise TimeoutError("condition not reached")
        time.sleep(0.01)


def start_dnsmasq(procs, workdir):
    transfer_net.start_dnsmasq(procs, workdir, NAMES)


# pyftpdlib on both families; every control line it receives goes, as
# bytes, to the log (one repr per line). Users: anonymous (read and write)
# and alice with the password s3cret.
_PYFTP = r'''
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
root, port, log = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "a", buffering=1)
class Logging(FTPHandler):
    def found_terminator(self):
        log.write(repr(b"".join(self._in_buffer)) + "\n")
        super().found_terminator()
auth = DummyAuthorizer()
auth.add_anonymous(root, perm="elradfmwMT")
auth.add_user("alice", "s3cret", root, perm="elradfmwMT")
Logging.authorizer = auth
Logging.banner = "pyftpdlib ready"
import logging
logging.basicConfig(level=logging.ERROR)
server = FTPServer(("::", port), Logging)
server.serve_forever()
'''


def start_pyftpdlib(procs, workdir, root):
    log = workdir / "pyftp.log"
    log.write_text("")
    err = open(workdir / "pyftp.err", "wb")
    procs.start(["/usr/bin/python3", "-c", _PYFTP, str(root), str(PYFTP_PORT), str(log)], stdout=err, stderr=err)
    wait_port(PYFTP_PORT)
    wait_port(PYFTP_PORT, "::1")
    return log


def pyftp_lines(log):
    """The control lines pyftpdlib received, as bytes (without CRLF)."""
    import ast
    return [ast.literal_eval(l) for l in log.read_text().splitlines() if l]


def start_vsftpd(procs, workdir, root):
    """vsftpd for anonymous users on 127.0.0.1, uploads into root/incoming."""
    conf = workdir / "vsftpd.conf"
    conf.write_text(f"""listen=YES
listen_address=127.0.0.1
listen_port={VSFTPD_PORT}
background=NO
anonymous_enable=YES
anon_root={root}
no_anon_password=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
pasv_enable=YES
pasv_min_port=30000
pasv_max_port=30100
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir=/var/run/vsftpd/empty
vsftpd_log_file={workdir}/vsftpd.log
xferlog_enable=YES
log_ftp_protocol=YES
""")
    os.chmod(conf, 0o600)
    inc = root / "incoming"
    inc.mkdir(exist_ok=True)
    os.chown(inc, 102 if _ftp_uid() is None else _ftp_uid(), -1)
    err = open(workdir / "vsftpd.err", "wb")
    procs.start(["vsftpd", str(conf)], stdout=err, stderr=err)
    wait_port(VSFTPD_PORT)


def _ftp_uid():
    import pwd
    try:
        return pwd.getpwnam("ftp").pw_uid
    except KeyError:
        return None


class ScriptedFTP:
    """One-connection FTP server that answers by a table and records what it
    gets. `replies` maps a command word to a reply text (or a callable taking
    the session and the argument); RETR sends `files[name]`, `die` makes it
    stop after that many data bytes by closing everything, `endless` keeps
    sending until the client goes away."""

    def __init__(self, host="127.0.0.1", port=SCRIPT_PORT, greeting="220 scripted\r\n", replies=None,
                 files=None, die=None, endless=False, hold=None, stor_close=False):
        self.family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.host = host
        self.greeting = greeting
        self.replies = replies or {}
        self.files = files or {}
        self.die = die
        self.endless = endless
        self.hold = hold  # an Event the greeting waits for
        self.stor_close = stor_close  # STOR: the data connection closed at once
        self.received = []
        self.stored = {}
        self.accepted = threading.Event()
        self.listener = socket.socket(self.family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(1)
        self.port = port
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes a waiting accept
        except OSError:
            pass
        self.listener.close()
        self.thread.join(timeout=30)

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        self.accepted.set()
        with conn:
            try:
                self._session(conn)
            except OSError:
                pass

    def _session(self, conn):
        f = conn.makefile("rb")
        if self.hold:
            self.hold.wait(60)
        conn.sendall(self.greeting.encode("latin-1"))
        pasv = None
        rest = 0
        while True:
            line = f.readline()
            if not line:
                return
            self.received.append(line)
            word, _, arg = line.rstrip(b"\r\n").decode("latin-1").partition(" ")
            if word in self.replies:
                r = self.replies[word]
                if callable(r):
                    r = r(self, arg)
                if r is not None:
                    conn.sendall(r.encode("latin-1"))
                if word != "PASV" and word != "EPSV":
                    continue
            if word in ("PASV", "EPSV"):
                pasv = socket.socket(self.family, socket.SOCK_STREAM)
                pasv.bind((self.host, 0))
                pasv.listen(1)
                p = pasv.getsockname()[1]
                if word not in self.replies:
                    if word == "PASV":
                        conn.sendall(f"227 Entering Passive Mode (198,51,100,7,{p >> 8},{p & 255}).\r\n".encode())
                    else:
                        conn.sendall(f"229 Entering Extended Passive Mode (|||{p}|)\r\n".encode())
            elif word == "USER":
                conn.sendall(b"331 password please\r\n")
            elif word == "PASS":
                conn.sendall(b"230 in\r\n")
            elif word == "SIZE":
                if arg in self.files:
                    conn.sendall(f"213 {len(self.files[arg])}\r\n".encode())
                else:
                    conn.sendall(b"550 no such file\r\n")
            elif word == "REST":
                rest = int(arg)
                conn.sendall(b"350 restarting\r\n")
            elif word == "RETR":
                data = self.files.get(arg)
                if data is None:
                    conn.sendall(b"550 no such file\r\n")
                    continue
                conn.sendall(b"150 sending\r\n")
                d, _ = pasv.accept()
                pasv.close()
                body = data[rest:]
                try:
                    if self.die is not None:
                        d.sendall(body[:self.die])
                        d.close()
                        return
                    if self.endless:
                        d.settimeout(20)
                        while True:
                            d.sendall(body or b"x" * 4096)
                    d.sendall(body)
                except OSError:
                    pass
                d.close()
                if not self.endless:
                    conn.sendall(b"226 done\r\n")
            elif word == "ABOR":
                conn.sendall(b"426 aborted\r\n226 abort done\r\n" if self.endless else b"225 nothing to abort\r\n")
            elif word == "STOR":
                conn.sendall(b"150 go\r\n")
                d, _ = pasv.accept()
                pasv.close()
                if self.stor_close:
                    d.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                    d.close()
                    conn.sendall(b"426 closed\r\n")
                    continue
                chunks = []
                while True:
                    b = d.recv(65536)
                    if not b:
                        break
                    chunks.append(b)
                d.close()
                self.stored[arg] = b"".join(chunks)
                conn.sendall(b"226 stored\r\n")
            elif word == "QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            elif word == "CWD":
                conn.sendall(b"250 ok\r\n")
            else:
                conn.sendall(b"200 ok\r\n")

    def commands(self):
        return [l.rstrip(b"\r\n") for l in self.received]
