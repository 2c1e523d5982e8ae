"""The network around the booted gateway: a LAN host, and on the WAN side a
router, a hop and a far host that serves HTTP, HTTPS, FTP and DNS for the
test domain wan.test.

    pc (LAN host)   gateway          router          hop             far
    eth0 ---------- eth0    nas0 --- eth0   eth1 --- eth0   eth1 --- eth0
    192.0.2.10      192.0.2.1
                            198.51.100.2  198.51.100.1
                                                203.0.113.1  203.0.113.2
                                                             203.0.113.9  203.0.113.10
    2001:db8:1::10  2001:db8:1::1
                            2001:db8:2::2 2001:db8:2::1
                                                2001:db8:3::1 2001:db8:3::2
                                                             2001:db8:4::1 2001:db8:4::10

Every node is a network namespace of its own, held by a small process of
the boot; a veth pair is made with each end created straight inside its
namespace, so no link ever exists in the host's namespace and the same
names serve every boot at once. The gateway's own side (addresses, routes,
its DNS relay) is left to its start-up script; the boot only puts the two
veth ends into the gateway's namespace. Servers run inside the far host's
namespace with their configuration, logs and files in the boot's
temporary directory; stop() ends them by pid and lets the namespaces go."""
import ctypes
import os
import signal
import socket
import subprocess
import sys
import time

CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)

DOMAIN = "wan.test"
FAR_V4, FAR_V6 = "203.0.113.10", "2001:db8:4::10"
# name: (IPv4, IPv6) as the far host's DNS server answers them
WAN_NAMES = {
    "far": (FAR_V4, FAR_V6),
    "www": (FAR_V4, FAR_V6),
    "ftp": (FAR_V4, FAR_V6),
    "router": ("198.51.100.1", "2001:db8:2::1"),
    "hop": ("203.0.113.2", "2001:db8:3::2"),
}
FTP_USER = "demo"
FTP_PASSWORD = "demo"
HELLO = ("Hello from far.wan.test, the far host behind the WAN router and one hop.\n"
         "This file came over HTTPS, checked against the boot's test CA.\n")
README = "Files for the gateway's FTP client: ftpget this one, ftpput into incoming/.\n"
# A larger file of known bytes: 64 KiB of a repeating 251-byte pattern.
FIRMWARE = bytes(i % 251 for i in range(65536))

# (node, interface, IPv4/prefix, IPv6/prefix) for the helper nodes; the
# gateway's own ends are addressed by its start-up script.
ADDRESSES = [
    ("pc", "eth0", "192.0.2.10/24", "2001:db8:1::10/64"),
    ("router", "eth0", "198.51.100.1/24", "2001:db8:2::1/64"),
    ("router", "eth1", "203.0.113.1/29", "2001:db8:3::1/64"),
    ("hop", "eth0", "203.0.113.2/29", "2001:db8:3::2/64"),
    ("hop", "eth1", "203.0.113.9/29", "2001:db8:4::1/64"),
    ("far", "eth0", "203.0.113.10/29", "2001:db8:4::10/64"),
]
ROUTES = {
    "pc": ["route add default via 192.0.2.1", "route add ::/0 via 2001:db8:1::1"],
    "router": ["route add 192.0.2.0/24 via 198.51.100.2",
               "route add 203.0.113.8/29 via 203.0.113.2",
               "route add 2001:db8:1::/64 via 2001:db8:2::2",
               "route add 2001:db8:4::/64 via 2001:db8:3::2"],
    "hop": ["route add default via 203.0.113.1", "route add ::/0 via 2001:db8:3::1"],
    "far": ["route add default via 203.0.113.9", "route add ::/0 via 2001:db8:4::1"],
}
# (node, its interface, peer node, the peer's interface)
LINKS = [("pc", "eth0", "gateway", "eth0"), ("gateway", "nas0", "router", "eth0"),
         ("router", "eth1", "hop", "eth0"), ("hop", "eth1", "far", "eth0")]
# Per namespace: no duplicate address detection (addresses work at once), no
# ICMP rate limit (every traceroute probe is answered), forwarding on the
# routers.
SYSCTLS = {"ipv6/conf/default/accept_dad": "0", "ipv6/conf/all/accept_dad": "0",
           "ipv6/conf/default/accept_ra": "0", "ipv4/icmp_ratelimit": "0",
           "ipv6/icmp/ratelimit": "0"}
FORWARDING = {"ipv4/ip_forward": "1", "ipv6/conf/all/forwarding": "1"}


class NetworkError(Exception):
    pass


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Node:
    """A network namespace held by a sleeping child process."""

    def __init__(self, name):
        self.name = name
        ready_read, ready_write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(ready_read)
                _die_with_parent()
                if _libc.unshare(CLONE_NEWNET) != 0:
                    os._exit(1)
                os.write(ready_write, b"r")
                os.close(ready_write)
                null = os.open("/dev/null", os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(null, fd)
                os.execvp("sleep", ["sleep", "infinity"])
            finally:
                os._exit(127)
        os.close(ready_write)
        ready = os.read(ready_read, 1)
        os.close(ready_read)
        self.pid = pid
        if ready != b"r":
            self.stop()
            raise NetworkError(f"no network namespace for {name}")
        self.netns = f"/proc/{pid}/ns/net"

    def enter(self):
        """Moves this thread into the node's namespace; returns a descriptor
        for the way back (leave)."""
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(self.netns, os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise NetworkError(f"cannot enter {self.name}: {os.strerror(ctypes.get_errno())}")
        finally:
            os.close(target)
        return home

    @staticmethod
    def leave(home):
        _libc.setns(home, CLONE_NEWNET)
        os.close(home)

    def run(self, argv, stdin_text=None):
        home = self.enter()
        try:
            r = subprocess.run(argv, input=stdin_text, capture_output=True, text=True)
        finally:
            self.leave(home)
        if r.returncode != 0:
            raise NetworkError(f"{self.name}: {' '.join(argv)}: {r.stderr.strip()}")
        return r.stdout

    def start(self, argv, log):
        """A server inside the node, ended with the boot."""
        home = self.enter()
        try:
            with open(log, "ab") as out:
                return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                        preexec_fn=_die_with_parent, start_new_session=True)
        finally:
            self.leave(home)

    def sysctl(self, settings):
        home = self.enter()
        try:
            for key, value in settings.items():
                try:
                    with open(f"/proc/sys/net/{key}", "w") as f:
                        f.write(value)
                except OSError:
                    pass  # a kernel without that switch
        finally:
            self.leave(home)

    def wait_tcp(self, address, port, timeout=20):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        deadline = time.monotonic() + timeout
        home = self.enter()
        try:
            while True:
                with socket.socket(family, socket.SOCK_STREAM) as s:
                    if s.connect_ex((address, port)) == 0:
                        return
                if time.monotonic() > deadline:
                    raise NetworkError(f"{self.name}: nothing listens on {address} port {port}")
                time.sleep(0.02)
        finally:
            self.leave(home)

    def wait_dns(self, address, timeout=20):
        query = (b"\x4b\x58\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x03far\x03wan\x04test\x00"
                 b"\x00\x01\x00\x01")
        deadline = time.monotonic() + timeout
        home = self.enter()
        try:
            while True:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.settimeout(0.2)
                    try:
                        s.sendto(query, (address, 53))
                        if s.recv(512)[:2] == b"\x4b\x58":
                            return
                    except OSError:
                        pass
                if time.monotonic() > deadline:
                    raise NetworkError(f"{self.name}: no DNS answer from {address}")
        finally:
            self.leave(home)

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


def _openssl(*args, cwd):
    r = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise NetworkError(f"openssl {args[0]}: {r.stderr.strip()}")


def make_pki(work):
    """The test CA and the far host's certificate; (CA certificate, server PEM)."""
    d = os.path.join(work, "pki")
    os.mkdir(d)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
             "-subj", "/CN=Kaltrop boot test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    _openssl("req", *ec, "-keyout", "far.key", "-out", "far.csr", "-subj", f"/CN=far.{DOMAIN}",
             cwd=d)
    sans = [f"DNS:{n}.{DOMAIN}" for n in ("far", "www", "ftp")] + [f"IP:{FAR_V4}", f"IP:{FAR_V6}"]
    with open(os.path.join(d, "far.ext"), "w") as f:
        f.write("subjectAltName=" + ",".join(sans) + "\nextendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", "far.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "far.crt", "-days", "2", "-extfile", "far.ext", cwd=d)
    pem = os.path.join(d, "far.pem")
    with open(pem, "wb") as out:
        for name in ("far.crt", "far.key"):
            with open(os.path.join(d, name), "rb") as f:
                out.write(f.read())
    return os.path.join(d, "ca.crt"), pem


LIGHTTPD_CONF = """server.modules = ("mod_openssl")
server.document-root = "{www}"
server.bind = "0.0.0.0"
server.port = 80
server.errorlog = "{work}/lighttpd-error.log"
mimetype.assign = (".txt" => "text/plain", "" => "application/octet-stream")
$SERVER["socket"] == "[::]:80" {{ }}
$SERVER["socket"] == "0.0.0.0:443" {{
  ssl.engine = "enable"
  ssl.pemfile = "{pem}"
}}
$SERVER["socket"] == "[::]:443" {{
  ssl.engine = "enable"
  ssl.pemfile = "{pem}"
}}
"""

FTP_SERVER = r"""
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
home, user, password = sys.argv[1:4]
auth = DummyAuthorizer()
auth.add_user(user, password, home, perm="elradfmw")
auth.add_anonymous(home)
FTPHandler.authorizer = auth
FTPHandler.banner = "far.wan.test FTP server ready."
server = FTPServer(("::", 21), FTPHandler)
server.serve_forever()
"""


class Network:
    """Builds the nodes, links and servers; stop() takes them all down."""

    def __init__(self, work):
        self.work = work
        self.nodes = {}
        self.servers = []

    def build(self):
        for name in ("gateway", "pc", "router", "hop", "far"):
            self.nodes[name] = Node(name)
        for node in self.nodes.values():
            node.sysctl(SYSCTLS)
        for name in ("router", "hop"):
            self.nodes[name].sysctl(FORWARDING)
        for a, a_if, b, b_if in LINKS:
            # Made from inside a's namespace, b's end straight in b's.
            self.nodes[a].run(["ip", "link", "add", a_if, "type", "veth", "peer", "name", b_if,
                               "netns", str(self.nodes[b].pid)])
        for name in ("pc", "router", "hop", "far"):
            batch = ["link set lo up"] + [f"link set {ifname} up"
                                          for n, ifname, _, _ in ADDRESSES if n == name]
            for n, ifname, v4, v6 in ADDRESSES:
                if n == name:
                    batch += [f"addr add {v4} dev {ifname}", f"addr add {v6} dev {ifname}"]
            batch += ROUTES[name]
            self.nodes[name].run(["ip", "-batch", "-"], "\n".join(batch) + "\n")
        return self.nodes["gateway"].netns

    def serve(self):
        """Starts the far host's servers and waits until they answer; the
        test CA's certificate (for the gateway's store)."""
        far = self.nodes["far"]
        ca, pem = make_pki(self.work)
        www = os.path.join(self.work, "www")
        os.makedirs(os.path.join(www, "files"))
        with open(os.path.join(www, "files", "hello.txt"), "w") as f:
            f.write(HELLO)
        with open(os.path.join(www, "files", "firmware.bin"), "wb") as f:
            f.write(FIRMWARE)
        conf = os.path.join(self.work, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(LIGHTTPD_CONF.format(www=www, work=self.work, pem=pem))
        self.servers.append(far.start(["lighttpd", "-D", "-f", conf],
                                      os.path.join(self.work, "lighttpd.out")))
        # --no-daemon: in the foreground, and without changing its user and
        # groups, which a boot in a user namespace could not.
        dns = ["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
               "--conf-file=/dev/null", f"--listen-address={FAR_V4},{FAR_V6}",
               "--bind-interfaces", "--port=53",
               f"--pid-file={self.work}/dnsmasq.pid", "--log-facility=-", "--log-queries",
               f"--local=/{DOMAIN}/"]
        for name, (v4, v6) in WAN_NAMES.items():
            dns.append(f"--host-record={name}.{DOMAIN},{v4},{v6}")
        self.servers.append(far.start(dns, os.path.join(self.work, "dnsmasq.log")))
        ftp = os.path.join(self.work, "ftp")
        os.makedirs(os.path.join(ftp, "incoming"))
        with open(os.path.join(ftp, "readme.txt"), "w") as f:
            f.write(README)
        self.servers.append(far.start([sys.executable, "-c", FTP_SERVER, ftp, FTP_USER,
                                       FTP_PASSWORD], os.path.join(self.work, "ftp.log")))
        try:
            for port in (80, 443, 21):
                far.wait_tcp(FAR_V4, port)
                far.wait_tcp(FAR_V6, port)
            far.wait_dns(FAR_V4)
        except NetworkError as error:
            # The work directory goes with the boot: the servers' last words now.
            logs = []
            for name in ("lighttpd.out", "lighttpd-error.log", "dnsmasq.log", "ftp.log"):
                try:
                    with open(os.path.join(self.work, name), errors="replace") as f:
                        tail = f.read().splitlines()[-3:]
                except OSError:
                    continue
                logs += [f"  {name}: {line}" for line in tail]
            raise NetworkError("\n".join([str(error)] + logs)) from None
        return ca

    def received(self):
        """What the gateway uploaded to the far host's FTP server: lines
        with each file's size and SHA-256."""
        import hashlib
        incoming = os.path.join(self.work, "ftp", "incoming")
        lines = []
        for name in sorted(os.listdir(incoming)) if os.path.isdir(incoming) else []:
            with open(os.path.join(incoming, name), "rb") as f:
                data = f.read()
            lines.append(f"ftp.{DOMAIN} received incoming/{name}: {len(data)} bytes, "
                         f"sha256 {hashlib.sha256(data).hexdigest()}")
        return lines

    def stop(self):
        for proc in self.servers:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.servers:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.servers = []
        # The last holder of each namespace goes; the kernel removes the
        # namespaces and the veth pairs with them.
        for node in self.nodes.values():
            node.stop()
        self.nodes = {}
