"""The gateway booted on this PC: ./run.sh and tools/gateway/boot.

Without a terminal the boot runs the start-up script, shows the console
and powers off by itself. On a pseudo-terminal the test is the person at
the console: it presses Enter, works in the gateway's shell and powers
off. Everything happens in the namespaces the boot makes; the temporary
root goes afterwards. Around the gateway the boot makes its network (a LAN
host, a WAN router, a hop and a far host with real servers); the gateway's
side is the start-up script's, done with the gateway's own applets."""
import contextlib
import hashlib
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import conftest
from conftest import ROOT, child_env, run

BOOT = ROOT / "tools" / "gateway" / "boot"
START_UP = [b"rcS: mounting the file systems of /etc/fstab",
            b"rcS: creating /var/run /var/log /var/tmp /var/dns",
            b"rcS: lo is up",
            b"rcS: LAN eth0 192.0.2.1/24 2001:db8:1::1/64",
            b"rcS: WAN nas0 198.51.100.2/24 2001:db8:2::2/64",
            b"rcS: default routes via 198.51.100.1 and 2001:db8:2::1",
            b"rcS: DNS relay on 127.0.0.1 and ::1 port 53, forwarding to 203.0.113.10",
            b"rcS: done"]
SHUTDOWN = [b"stopping the gateway", b"The system is going down NOW!",
            b"Sending SIGTERM to all processes", b"Sending SIGKILL to all processes",
            b"Requesting system poweroff"]


def built(tree, applet):
    """Whether the applet's code has landed (it says so when it has not)."""
    return b"not built yet" not in run([tree.kaltrop, applet], cwd="/", timeout=10).stderr


@pytest.fixture
def shell_built(tree):
    if not built(tree, "sh"):
        pytest.skip("the gateway's start-up script and console need the shell, not built yet")


def only_missing_applets_complain(tree, text):
    for name in re.findall(rb"(\w+): not built yet", text):
        assert not built(tree, name.decode()), text


def gateway_processes(tmpdir):
    """Processes of the gateways whose roots were made under tmpdir."""
    mark = f"{tmpdir}/kx-gateway.".encode()
    found = []
    for entry in pathlib.Path("/proc").glob("[0-9]*"):
        try:
            if mark in (entry / "cmdline").read_bytes():
                found.append(entry.name)
        except OSError:
            pass
    return found


def gateway_roots(tmpdir):
    # Each test boots with a temporary directory of its own, so that a
    # gateway booted elsewhere on the machine meanwhile is not counted.
    return sorted(p.name for p in pathlib.Path(tmpdir).glob("kx-gateway.*"))


def in_order(text, parts):
    at = 0
    for part in parts:
        found = text.find(part, at)
        assert found >= 0, (part, text)
        at = found + len(part)


def test_boot_without_a_terminal(tree, shell_built, tmp_path):
    r = subprocess.run([str(BOOT), "--tree", str(tree.dir)], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env=child_env({"TMPDIR": str(tmp_path)}),
                       timeout=120)
    assert r.returncode == 0, r.stdout
    in_order(r.stdout, [b"init started: "] + START_UP + SHUTDOWN
             + [b"boot: the gateway has gone down\n"])
    assert (b"kaltrop init and set aff\n" in r.stdout) != tree.legacy
    assert b"Cannot run" not in r.stdout
    only_missing_applets_complain(tree, r.stdout)
    assert gateway_roots(tmp_path) == []


def test_run_sh_boots_without_a_terminal():
    if not built(conftest.Tree("current"), "sh"):
        pytest.skip("the gateway's start-up script needs the shell, not built yet")
    r = subprocess.run([str(ROOT / "run.sh")], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, env=child_env(None), timeout=600)
    assert r.returncode == 0, r.stdout
    in_order(r.stdout, START_UP + SHUTDOWN + [b"boot: the gateway has gone down\n"])


def test_run_sh_runs_one_applet():
    r = subprocess.run([str(ROOT / "run.sh"), "echo", "on", "the", "host"],
                       capture_output=True, env=child_env(None), timeout=600)
    assert (r.returncode, r.stdout) == (0, b"on the host\n")


def end(proc):
    """Ends a boot that is still running, with its sandbox and namespace."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


@contextlib.contextmanager
def console_boot(tree, env):
    """Boots the gateway on a new pseudo-terminal and gives the boot and its
    console; ends the boot, if it still runs, and closes the terminal."""
    master, slave = os.openpty()
    proc = subprocess.Popen([str(BOOT), "--tree", str(tree.dir)], stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True, env=child_env(env))
    try:
        yield proc, Console(master)
    finally:
        end(proc)
        os.close(slave)
        os.close(master)


class Console:
    """The far end of the pseudo-terminal the boot runs on."""

    def __init__(self, master):
        self.master = master
        self.seen = b""

    def expect(self, pattern, timeout=30):
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            found = regex.search(self.seen)
            if found:
                self.seen = self.seen[found.end():]
                return found
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {pattern!r} in {self.seen!r}")
            if select.select([self.master], [], [], left)[0]:
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    data = b""
                if not data:
                    raise AssertionError(f"console closed; no {pattern!r} in {self.seen!r}")
                self.seen += data

    def type(self, text):
        os.write(self.master, text)


def test_console_session(tree, shell_built):
    """Enter, a few commands in the gateway's shell, then poweroff."""
    with console_boot(tree, {"TERM": "linux"}) as (proc, console):
        console.expect(rb"rcS: done")
        console.expect(rb"Please press Enter to activate this console\. ")
        console.type(b"\r")
        console.expect(rb"gateway# ")
        console.type(b"ps\r")
        console.expect(rb"\binit\b")
        console.expect(rb"gateway# ")
        if built(tree, "ls"):
            console.type(b"ls /var\r")
            console.expect(rb"dns" if built(tree, "mkdir") else rb"log")
        else:
            console.type(b"echo /var/*\r")
            console.expect(rb"/var/dsl-driver\.log" if built(tree, "mkdir") else rb"/var/")
        console.expect(rb"gateway# ")
        console.type(b"mount\r")
        console.expect(rb"/var type tmpfs")
        console.expect(rb"gateway# ")
        # The start-up script brought the loopback interface up.
        console.type(b"ifconfig lo\r")
        console.expect(rb"inet addr:127\.0\.0\.1  Mask:255\.0\.0\.0")
        console.expect(rb"UP LOOPBACK RUNNING  MTU:")
        console.expect(rb"gateway# ")
        # linectl shows the driver's answer with cat.
        console.type(b"linectl info --state\r")
        console.expect(rb"Line state: \w+" if built(tree, "cat") else rb"cat: not built yet")
        console.expect(rb"gateway# ")
        # Ctrl-C reaches the shell's foreground job: the console is the
        # shell's controlling terminal.
        console.type(b"sleep 100\r")
        time.sleep(0.5)
        console.type(b"\x03")
        console.expect(rb"gateway# ", timeout=5)
        # A command that does nothing first: the shell may drop the line
        # that follows an interrupted job.
        console.type(b":\r")
        console.expect(rb"gateway# ")
        console.type(b"echo back $((6 * 7))\r")
        console.expect(rb"back 42")
        console.expect(rb"gateway# ")
        console.type(b"poweroff\r")
        console.expect(rb"The system is going down NOW!")
        console.expect(rb"Requesting system poweroff")
        console.expect(rb"boot: the gateway has gone down")
        assert proc.wait(timeout=30) == 0


@pytest.mark.parametrize("command, word", [("reboot", b"reboot"), ("halt", b"halt")])
def test_console_reboot_and_halt_return(tree, command, word, shell_built):
    with console_boot(tree, None) as (proc, console):
        console.expect(rb"Please press Enter to activate this console\. ")
        console.type(b"\r")
        console.expect(rb"gateway# ")
        console.type(command.encode() + b"\r")
        console.expect(rb"Requesting system " + word)
        console.expect(rb"boot: the gateway has gone down")
        assert proc.wait(timeout=30) == 0


def test_terminal_that_goes_away_ends_the_gateway(tree, tmp_path):
    """Closing the terminal ends the gateway and leaves nothing behind."""
    master, slave = os.openpty()
    proc = subprocess.Popen([str(BOOT), "--tree", str(tree.dir)], stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True,
                            env=child_env({"TMPDIR": str(tmp_path)}))
    os.close(slave)
    try:
        Console(master).expect(rb"Please press Enter to activate this console\. ")
        os.close(master)
        master = None
        proc.wait(timeout=30)
    finally:
        end(proc)
        if master is not None:
            os.close(master)
    assert gateway_roots(tmp_path) == []
    assert gateway_processes(tmp_path) == []
    assert leftovers(tmp_path) == []


# ---- The network around the gateway ----

sys.path.insert(0, str(ROOT / "tools" / "gateway"))
import network  # noqa: E402  (the boot's network: the files its far host serves)


def mask_times(text):
    """The transcript with round-trip times and response times masked."""
    text = re.sub(rb"min/avg/max = [\d./]+ ms", b"min/avg/max = T ms", text)
    text = re.sub(rb"\d+\.\d{3} ms", b"T ms", text)
    text = re.sub(rb"ResponseTime: \d+ ms", b"ResponseTime: T ms", text)
    return re.sub(rb"HopRTTimes: \d+,\d+,\d+", b"HopRTTimes: T", text)


def expected_tour(tree):
    ping_stats = "/var/pingStats" if tree.legacy else "/var/pingStats_wan1"
    ping = "ping -w -c 3" if tree.legacy else "ping -w wan1 -c 3"
    hops = [("198.51.100.1", 0), ("203.0.113.2", 0), ("203.0.113.10", 3)]
    tour = f"""tour$ route -n
Kernel IP routing table
Destination     Gateway         Genmask         Flags Metric Ref    Use Iface
0.0.0.0         198.51.100.1    0.0.0.0         UG    0      0        0 nas0
192.0.2.0       0.0.0.0         255.255.255.0   U     0      0        0 eth0
198.51.100.0    0.0.0.0         255.255.255.0   U     0      0        0 nas0
tour: exit 0
tour$ {ping} far.wan.test
PING far.wan.test (2001:db8:4::10): 56 data bytes
""" + "".join(f"64 bytes from 2001:db8:4::10: seq={i} ttl=62 time=T ms\n" for i in range(3)) + f"""
--- far.wan.test ping statistics ---
3 packets transmitted, 3 packets received, 0% packet loss
round-trip min/avg/max = T ms
tour: exit 0
tour$ cat {ping_stats}
1
Host = 2001:db8:4::10
Sent = 3
Receive = 3
Lost = 0
Min = T ms
Max = T ms
Average = T ms
tour: exit 0
tour$ ping6 -c 2 far.wan.test
PING far.wan.test (2001:db8:4::10): 56 data bytes
""" + "".join(f"64 bytes from 2001:db8:4::10: seq={i} ttl=62 time=T ms\n" for i in range(2)) + """
--- far.wan.test ping statistics ---
2 packets transmitted, 2 packets received, 0% packet loss
round-trip min/avg/max = T ms
tour: exit 0
tour$ traceroute -D -n far.wan.test
traceroute to far.wan.test (203.0.113.10), 30 hops max, 38 byte packets
""" + "".join(f" {n}  {a}  T ms  T ms  T ms\n" for n, (a, _) in enumerate(hops, 1)) + """\
tour: exit 0
tour$ cat /var/TRStats
0
ResponseTime: T ms
RouteHopsNumber:3
""" + "".join(f"hop: {n}\nHopHost: \nHopHostAddress: {a}\nHopErrorCode: {e}\nHopRTTimes: T\n"
              for n, (a, e) in enumerate(hops, 1)) + f"""\
tour: exit 0
tour$ wget -g -a 1 -r /files/hello.txt -l /var/tmp/hello.txt far.wan.test
The IP is [2001:db8:4::10]
tour: exit 0
tour$ cat /var/tmp/hello.txt
{network.HELLO}tour: exit 0
tour$ wget -g -r /files/firmware.bin -l /var/tmp/firmware.bin far.wan.test
The IP is [2001:db8:4::10]
tour: exit 0
tour$ ls -l /var/tmp/firmware.bin
"""
    return tour.encode()


def test_unattended_boot_tours_the_network(tree, shell_built, tmp_path):
    """rcS brings the network up; the tour pings, traces, downloads over
    HTTPS and HTTP and over FTP, and sends the firmware back; every exit
    code is 0 and the result files hold what the management software reads."""
    r = subprocess.run([str(BOOT), "--tree", str(tree.dir)], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env=child_env({"TMPDIR": str(tmp_path)}), timeout=180)
    assert r.returncode == 0, r.stdout
    out = mask_times(r.stdout)
    in_order(out, START_UP + [expected_tour(tree)])
    listing = re.search(rb"tour\$ ls -l /var/tmp/firmware.bin\n(.*)\ntour: exit 0\n", out)
    assert listing and b" 65536 " in listing.group(1), out
    in_order(out, [b"tour: done\n", b"stopping the gateway", b"Requesting system poweroff"])
    if built(tree, "ftpget"):
        resolved = b"The IP is [2001:db8:4::10]\ntour: exit 0\n"
        in_order(out, [b"tour$ ftpget -g -u demo -p demo -l /var/tmp/readme.txt -r /readme.txt "
                       b"ftp.wan.test\n" + resolved,
                       b"tour$ cat /var/tmp/readme.txt\n" + network.README.encode()
                       + b"tour: exit 0\n",
                       b"tour$ ftpput -u demo -p demo -l /var/tmp/firmware.bin "
                       b"-r /incoming/firmware.bin ftp.wan.test\n" + resolved])
        # The firmware went gateway-ward over HTTP and back over FTP intact.
        digest = hashlib.sha256(network.FIRMWARE).hexdigest().encode()
        in_order(out, [b"boot: ftp.wan.test received incoming/firmware.bin: 65536 bytes, sha256 "
                       + digest + b"\n", b"boot: the gateway has gone down\n"])
    # Every step ends well; without the FTP client its three steps fail.
    failed = len(re.findall(rb"\ntour: exit [1-9]", out))
    assert failed == (0 if built(tree, "ftpget") else 3), out
    assert out.count(b"tour: exit ") == out.count(b"tour$ "), out
    assert gateway_roots(tmp_path) == []
    assert leftovers(tmp_path) == []


def leftovers(tmpdir):
    """Processes that a boot with TMPDIR=tmpdir started (its servers, the
    holders of its namespaces, the gateway's own) and that still run."""
    mark = str(tmpdir).encode()
    found = []
    for entry in pathlib.Path("/proc").glob("[0-9]*"):
        if entry.name == str(os.getpid()):
            continue
        try:
            if mark in (entry / "environ").read_bytes() or mark in (entry / "cmdline").read_bytes():
                found.append((entry.name, (entry / "cmdline").read_bytes()))
        except OSError:
            pass
    return found


def host_state():
    """The host's links, addresses, routes and mounts, as the boot must
    leave them."""
    state = {}
    for key, argv in {"links": ["ip", "-o", "link", "show"], "addresses": ["ip", "-o", "addr"],
                      "routes4": ["ip", "route", "show", "table", "all"],
                      "routes6": ["ip", "-6", "route", "show", "table", "all"],
                      "rules": ["ip", "rule"], "netns": ["ip", "netns", "list"]}.items():
        text = subprocess.run(argv, capture_output=True, text=True).stdout
        # Counters and timers move on their own.
        text = re.sub(r"(valid_lft|preferred_lft|expires) \S+", r"\1 _", text)
        state[key] = sorted(text.splitlines())
    state["mounts"] = sorted(pathlib.Path("/proc/self/mountinfo").read_text().splitlines())
    state["sysctl"] = [pathlib.Path(f"/proc/sys/net/{k}").read_text()
                       for k in ("ipv4/ip_forward", "ipv6/conf/all/forwarding",
                                 "ipv4/icmp_ratelimit", "ipv6/conf/default/accept_dad")]
    return state


@pytest.fixture
def watched_host(tmp_path):
    before = host_state()
    yield
    assert host_state() == before
    assert leftovers(tmp_path) == []


def test_console_uses_the_network(tree, shell_built, tmp_path, watched_host):
    """At the console: the relay resolves LAN and WAN names; ping, traceroute
    over the hops, wget over HTTPS; the tables show the gateway's side."""
    with console_boot(tree, {"TERM": "linux", "TMPDIR": str(tmp_path)}) as (proc, console):
        console.expect(rb"Please press Enter to activate this console\. ")
        console.type(b"\r")
        # The greeting names commands to try.
        console.expect(rb"ping -c 3 far\.wan\.test")
        console.expect(rb"gateway# ")
        steps = [
            (b"ping -c 2 pc.lan.test", [rb"64 bytes from 2001:db8:1::10: seq=1 ttl=64",
                                        rb"2 packets transmitted, 2 packets received"]),
            (b"ping -c 1 198.51.100.1", [rb"1 packets transmitted, 1 packets received"]),
            (b"traceroute -n far.wan.test", [rb" 1  198\.51\.100\.1  ", rb" 2  203\.0\.113\.2  ",
                                             rb" 3  203\.0\.113\.10  "]),
            (b"wget -g -a 1 -r /files/hello.txt -l /var/tmp/hello.txt far.wan.test; echo st=$?",
             [rb"The IP is \[2001:db8:4::10\]", rb"st=0"]),
            (b"cat /var/tmp/hello.txt", [re.escape(network.HELLO.replace("\n", "\r\n").encode())]),
            # Another host name than the certificate's: wget says no.
            (b"wget -g -a 1 -r /files/hello.txt -l /var/tmp/x -A 203.0.113.10 router.wan.test;"
             b" echo st=$?", [rb"st=24[13]"]),
            (b"route -n", [rb"0\.0\.0\.0         198\.51\.100\.1    0\.0\.0\.0         UG"]),
            (b"netstat -an", [rb"127\.0\.0\.1:53 "]),
            (b"arp -a", [rb"\(198\.51\.100\.1\) at [0-9a-f:]{17} \[ether\]\s+on nas0"]),
        ]
        if built(tree, "ftpget"):
            steps += [(b"ftpget -g -u demo -p demo -l /var/tmp/r -r /readme.txt ftp.wan.test;"
                       b" echo st=$?", [rb"st=0"]),
                      (b"cat /var/tmp/r", [re.escape(network.README.replace("\n", "\r\n").encode())])]
        for command, answers in steps:
            console.type(command + b"\r")
            for answer in answers:
                console.expect(answer, timeout=60)
            console.expect(rb"gateway# ", timeout=60)
        console.type(b"poweroff\r")
        console.expect(rb"boot: the gateway has gone down")
        assert proc.wait(timeout=30) == 0
    assert gateway_roots(tmp_path) == []


def test_two_boots_at_once(tree, shell_built, tmp_path):
    """Each boot's network is its own: two at the same time both tour it."""
    procs = []
    for n in range(2):
        tmp = tmp_path / str(n)
        tmp.mkdir()
        procs.append(subprocess.Popen([str(BOOT), "--tree", str(tree.dir)],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT,
                                      env=child_env({"TMPDIR": str(tmp)})))
    try:
        outs = [p.communicate(timeout=180)[0] for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    for p, out in zip(procs, outs):
        assert p.returncode == 0, out
        in_order(mask_times(out), START_UP + [expected_tour(tree), b"tour: done\n",
                                              b"boot: the gateway has gone down\n"])
    for n in range(2):
        assert gateway_roots(tmp_path / str(n)) == []
    assert leftovers(tmp_path) == []


def test_boot_ended_midway_leaves_nothing(tree, shell_built, tmp_path, watched_host):
    """A boot told to stop during the tour takes its servers, namespaces and
    root down all the same."""
    proc = subprocess.Popen([str(BOOT), "--tree", str(tree.dir)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=child_env({"TMPDIR": str(tmp_path)}))
    seen = b""
    try:
        while b"tour$ ping" not in seen:
            line = proc.stdout.readline()
            assert line, seen
            seen += line
        proc.terminate()
        rest = proc.communicate(timeout=60)[0]
        # The tour was cut short.
        assert b"tour: done" not in rest, seen + rest
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert gateway_roots(tmp_path) == []


def test_boot_as_a_user_in_a_user_namespace(tree, shell_built):
    """Without root the boot retries in a user namespace, network and all."""
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    probe = subprocess.run(as_nobody + ["sh", "-c", f"test -r {tree.kaltrop} && test -x {BOOT} && "
                                        "unshare --user --map-root-user true"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no user namespaces here, or the checkout is not readable by others")
    work = tempfile.mkdtemp(prefix="kx-boot-user.", dir="/tmp")
    try:
        os.chown(work, 65534, 65534)
        r = subprocess.run(as_nobody + [str(BOOT), "--tree", str(tree.dir)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=180,
                           env=child_env({"TMPDIR": work, "HOME": work}))
        assert r.returncode == 0, r.stdout
        out = mask_times(r.stdout)
        in_order(out, START_UP + [expected_tour(tree), b"boot: the gateway has gone down\n"])
        assert os.listdir(work) == []
        assert leftovers(work) == []
    finally:
        shutil.rmtree(work, ignore_errors=True)
