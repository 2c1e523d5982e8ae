"""ftpget and ftpput against pyftpdlib, vsftpd and a scripted server in a
private network namespace: files byte for byte, the dialogue as the server
received it, every message and exit code, curl as the peer."""
import gzip
import os
import pathlib
import random
import subprocess
import threading

import pytest

import ftp_net
from conftest import child_env, run
from ftp_net import PYFTP_PORT, SCRIPT_PORT, VSFTPD_PORT, ScriptedFTP

random.seed(7)
BLOB = bytes(random.getrandbits(8) for _ in range(100000))
K1 = bytes(random.getrandbits(8) for _ in range(1000))


@pytest.fixture
def scene(tmp_path):
    procs = ftp_net.Processes()
    with ftp_net.private_netns():
        try:
            root = tmp_path / "root"
            (root / "pub").mkdir(parents=True)
            (root / "pub" / "x.bin").write_bytes(BLOB)
            (root / "pub" / "k.bin").write_bytes(K1)
            (root / "pub" / "empty").write_bytes(b"")
            (root / "top.txt").write_bytes(b"top\n")
            os.chmod(tmp_path, 0o755)
            ftp_net.start_dnsmasq(procs, tmp_path)
            log = ftp_net.start_pyftpdlib(procs, tmp_path, root)
            yield Scene(tmp_path, root, log, procs)
        finally:
            procs.stop()


class Scene:
    def __init__(self, tmp, root, log, procs):
        self.tmp, self.root, self.log, self.procs = tmp, root, log, procs

    def lines(self):
        return ftp_net.pyftp_lines(self.log)

    def settled(self, runs=1):
        """The lines once the server has logged the QUIT of `runs` clients
        (it may read one after its client has gone)."""
        ftp_net.wait_for(lambda: self.lines().count(b"QUIT") >= runs)
        return self.lines()


def ftp(tree, *args, name="ftpget", input=None, timeout=90):
    return run([tree.kaltrop, name, *args], input=input, timeout=timeout)


def err(r):
    return r.stderr.decode("latin-1")


def test_download_whole_file_and_dialogue(tree, scene):
    out = scene.tmp / "a"
    r = ftp(tree, "-g", "-P", PYFTP_PORT, "-l", out, "-r", "/pub/x.bin", "127.0.0.1")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"The IP is [127.0.0.1]\n", b"")
    assert out.read_bytes() == BLOB
    assert scene.settled() == [b"USER anonymous", b"PASS ftpuser@", b"TYPE I", b"CWD pub", b"PASV",
                             b"SIZE x.bin", b"RETR x.bin", b"QUIT"]
    # curl fetches the same bytes.
    peer = scene.tmp / "curl"
    subprocess.run(["curl", "-s", "-o", peer, f"ftp://127.0.0.1:{PYFTP_PORT}/pub/x.bin"], check=True)
    assert peer.read_bytes() == out.read_bytes()
    peer.unlink()
    subprocess.run(["wget", "-q", "-O", peer, f"ftp://127.0.0.1:{PYFTP_PORT}/pub/x.bin"], check=True)
    assert peer.read_bytes() == out.read_bytes()


@pytest.mark.parametrize("args,want,rest", [
    (["-b", "100", "-e", "50"], K1[100:150], b"REST 100"),
    (["-e", "50"], K1[950:], b"REST 950"),
    (["-b", "990", "-e", "10"], K1[990:], b"REST 990"),
    (["-b", "0", "-e", "1"], K1[:1], b"REST 0"),
    (["-b", "400"], K1[400:], b"REST 400"),
])
def test_ranges(tree, scene, args, want, rest):
    out = scene.tmp / "r"
    r = ftp(tree, "-g", "-P", PYFTP_PORT, "-l", out, "-r", "pub/k.bin", *args, "127.0.0.1")
    assert (r.returncode, r.stderr) == (0, b"")
    assert out.read_bytes() == want
    lines = scene.settled()
    assert rest in lines
    assert b"ABOR" in lines
    if args[:2] == ["-b", "100"]:
        peer = scene.tmp / "curl"
        subprocess.run(["curl", "-s", "-r", "100-149", "-o", peer, f"ftp://127.0.0.1:{PYFTP_PORT}/pub/k.bin"],
                       check=True)
        assert peer.read_bytes() == want


@pytest.mark.parametrize("args,code,msg", [
    # The range must lie inside the file: its last byte is 999.
    (["-b", "991", "-e", "10"], 242, "ftpget: unexpected server response to SIZE: 213 1000\n"),
    (["-e", "1001"], 242, "ftpget: unexpected server response to SIZE: 213 1000\n"),
    (["-m", "10", "-b", "0", "-e", "20"], 242, "ftpget: File too big\n\n"),
    (["-m", "999"], 242, "ftpget: File too big\n\n"),
])
def test_range_and_size_refusals(tree, scene, args, code, msg):
    out = scene.tmp / "r"
    r = ftp(tree, "-g", "-P", PYFTP_PORT, "-l", out, "-r", "pub/k.bin", *args, "127.0.0.1")
    assert (r.returncode, err(r)) == (code, msg)
    assert b"RETR k.bin" not in scene.lines()


@pytest.mark.parametrize("start,code,msg", [
    # Nothing is left to copy: the run fails as one that copied nothing.
    ("1000", 243, b""),
    # pyftpdlib refuses a restart point past the end when the file is asked for.
    ("1001", 242, b"ftpget: unexpected server response to RETR: 554 REST position (1001) > file size (1000)\n"),
])
def test_start_at_or_past_the_end(tree, scene, start, code, msg):
    out = scene.tmp / "r"
    r = ftp(tree, "-g", "-P", PYFTP_PORT, "-l", out, "-r", "pub/k.bin", "-b", start, "127.0.0.1")
    assert (r.returncode, r.stderr) == (code, msg)
    lines = scene.lines()
    assert f"REST {start}".encode() in lines and b"RETR k.bin" in lines


def test_start_past_the_end_at_a_server_that_sends_the_file(tree, tmp_path):
    # A server that ignores the restart point sends the whole file: none of
    # it is wanted, and none of it is kept as a success.
    with ftp_net.private_netns():
        srv = ScriptedFTP(files={"f": b"data"}, replies={"REST": "350 ok\r\n"})
        try:
            r = ftp(tree, "-g", "-P", SCRIPT_PORT, "-b", "4", "-l", tmp_path / "f", "-r", "f", "127.0.0.1")
        finally:
            srv.close()
    assert (r.returncode, r.stderr) == (243, b"")
    assert (tmp_path / "f").read_bytes() == b""


def test_size_limit_that_holds(tree, scene):
    out = scene.tmp / "r"
    r = ftp(tree, "-g", "-P", PYFTP_PORT, "-m", "1000", "-l", out, "-r", "pub/k.bin", "127.0.0.1")
    assert r.returncode == 0 and out.read_bytes() == K1


@pytest.mark.parametrize("args,want", [([], K1), (["-b", "10", "-e", "20"], K1[10:30])])
def test_gzip_output(tree, scene, args, want):
    out = scene.tmp / "z"
    r = ftp(tree, "-g", "-c", "-P", PYFTP_PORT, "-l", out, "-r", "pub/k.bin", *args, "127.0.0.1")
    assert r.returncode == 0, r.stderr
    assert out.read_bytes()[:2] == b"\x1f\x8b"
    assert gzip.decompress(out.read_bytes()) == want


def test_empty_file_without_range_is_failure(tree, scene):
    r = ftp(tree, "-g", "-P", PYFTP_PORT, "-l", scene.tmp / "e", "-r", "pub/empty", "127.0.0.1")
    assert (r.returncode, r.stderr) == (243, b"")


def test_refusals_of_the_server(tree, scene):
    out = scene.tmp / "n"
    r = ftp(tree, "-g", "-P", PYFTP_PORT, "-l", out, "-r", "pub/none", "127.0.0.1")
    assert r.returncode == 242
    assert err(r).startswith("ftpget: unexpected server response to RETR: 550 ")
    r = ftp(tree, "-g", "-P", PYFTP_PORT, "-u", "alice", "-p", "wrong", "-l", out, "-r", "top.txt", "127.0.0.1")
    assert r.returncode == 244
    assert err(r).startswith("ftpget: unexpected server response to PASS: 530 ")
    r = ftp(tree, "-g", "-P", PYFTP_PORT, "-u", "alice", "-p", "s3cret", "-l", out, "-r", "/top.txt",
            "127.0.0.1")
    assert r.returncode == 0 and out.read_bytes() == b"top\n"
    assert scene.settled()[-7:] == [b"USER alice", b"PASS s3cret", b"TYPE I", b"CWD /", b"PASV",
                                  b"SIZE top.txt", b"RETR top.txt", b"QUIT"][-7:]


def test_refused_cwd(tree, scene):
    r = ftp(tree, "-g", "-P", PYFTP_PORT, "-l", scene.tmp / "c", "-r", "nodir/k.bin", "127.0.0.1")
    if tree.legacy:
        # The older firmware goes on; the file is then not found.
        assert r.returncode == 242
        assert err(r).startswith("ftpget: unexpected server response to RETR: 550 ")
    else:
        assert r.returncode == 243
        assert err(r).startswith("ftpget: unexpected server response to CWD: 550 ")


@pytest.mark.parametrize("name", ["ftpput", "ftpget"])
def test_upload_file_and_stdin(tree, scene, name):
    src = scene.tmp / "src.bin"
    src.write_bytes(BLOB)
    r = ftp(tree, "-P", PYFTP_PORT, "-l", src, "-r", "pub/up.bin", "127.0.0.1", name=name)
    assert (r.returncode, r.stderr) == (0, b"")
    assert (scene.root / "pub" / "up.bin").read_bytes() == BLOB
    assert scene.settled()[-4:] == [b"PASV", b"ALLO 100000", b"STOR up.bin", b"QUIT"]
    r = ftp(tree, "-s", "-P", PYFTP_PORT, "-l", "-", "-r", "pub/", "127.0.0.1", name=name, input=K1)
    assert r.returncode == 0
    assert (scene.root / "pub" / "-").read_bytes() == K1
    assert scene.settled(2)[-3:] == [b"PASV", b"STOR -", b"QUIT"]


def test_upload_errors(tree, scene):
    r = ftp(tree, "-P", PYFTP_PORT, "-l", scene.tmp / "missing", "-r", "x", "127.0.0.1", name="ftpput")
    assert r.returncode == 242
    assert err(r).startswith("ftpput: can't open '")
    src = scene.tmp / "s"
    src.write_bytes(b"abc")
    r = ftp(tree, "-P", PYFTP_PORT, "-l", src, "-r", "nodir/", "127.0.0.1", name="ftpput")
    if not tree.legacy:
        assert r.returncode == 243
        assert err(r).startswith("ftpput: unexpected server response to CWD: 550 ")
    else:
        # The older firmware stores into the directory it is in.
        assert r.returncode == 0
        assert (scene.root / "s").read_bytes() == b"abc"


def test_ipv6_by_name_uses_epsv(tree, scene):
    out = scene.tmp / "6"
    r = ftp(tree, "-g", "-P", PYFTP_PORT, "-l", out, "-r", "pub/k.bin", "ftp.test")
    assert (r.returncode, r.stdout) == (0, b"The IP is [::1]\n")
    assert out.read_bytes() == K1
    assert b"EPSV" in scene.settled() and b"PASV" not in scene.lines()
    # -A chooses the host; v4.test has no IPv6 address.
    r = ftp(tree, "-g", "-P", PYFTP_PORT, "-A", "v4.test", "-l", out, "-r", "pub/k.bin", "ftp.test")
    assert (r.returncode, r.stdout) == (0, b"The IP is [127.0.0.1]\n")
    assert scene.settled(2)[-4] == b"PASV"


def test_verbose_and_hidden_password(tree, scene):
    out = scene.tmp / "v"
    r = ftp(tree, "-g", "-v", "-P", PYFTP_PORT, "-u", "alice", "-p", "s3cret", "-l", out, "-r", "top.txt",
            "127.0.0.1")
    assert r.returncode == 0
    assert r.stdout == b"The IP is [127.0.0.1]\nConnecting to 127.0.0.1 (127.0.0.1:2121)\n"
    assert err(r) == ("ftpget: cmd (null) (null)\nftpget: cmd USER alice\nftpget: cmd PASS ***\n"
                      "ftpget: cmd TYPE I (null)\nftpget: cmd CWD /\nftpget: cmd PASV (null)\n"
                      "ftpget: cmd SIZE top.txt\nftpget: cmd RETR top.txt\nftpget: cmd (null) (null)\n"
                      "ftpget: cmd QUIT (null)\n")


def test_cmdline_without_password(tree, tmp_path):
    with ftp_net.private_netns():
        hold = threading.Event()
        srv = ScriptedFTP(files={"f": b"data"}, hold=hold)
        try:
            p = subprocess.Popen([str(tree.kaltrop), "ftpget", "-g", "-P", str(SCRIPT_PORT), "-u", "bob",
                                  "-p", "hunter2", "-l", str(tmp_path / "f"), "-r", "f", "127.0.0.1"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env(None))
            # Connected: the options are parsed.
            assert srv.accepted.wait(30)
            cmdline = pathlib.Path(f"/proc/{p.pid}/cmdline").read_bytes()
            hold.set()
            p.communicate(timeout=60)
        finally:
            srv.close()
        assert b"hunter2" not in cmdline and b"bob" in cmdline
        assert p.returncode == 0
        assert b"PASS hunter2\r\n" in srv.received


@pytest.mark.parametrize("opt", ["-r", "-u", "-p"])
def test_line_breaks_refused_before_sending(tree, tmp_path, opt):
    with ftp_net.private_netns():
        srv = ScriptedFTP(files={"f": b"data"})
        try:
            value = "f\r\nDELE f" if opt == "-r" else "x\nDELE f"
            args = ["-r", "f"] if opt != "-r" else []
            r = ftp(tree, "-g", "-P", SCRIPT_PORT, opt, value, *args, "-l", tmp_path / "f", "127.0.0.1")
        finally:
            srv.close()
        assert (r.returncode, err(r)) == (243, f"ftpget: line break in {opt}\n")
        assert srv.received == []


def test_start_errors(tree, tmp_path):
    with ftp_net.private_netns():
        procs = ftp_net.Processes()
        try:
            ftp_net.start_dnsmasq(procs, tmp_path)
            r = ftp(tree, "-g", "-l", tmp_path / "x", "-r", "x", "unknown.test")
            assert (r.returncode, r.stdout) == (28, b"Please check your FTP URL! \n")
            r = ftp(tree, "-g", "-P", "2", "-l", tmp_path / "x", "-r", "x", "127.0.0.1")
            assert r.returncode == 241
            assert err(r).startswith("ftpget: cannot connect to remote host")
        finally:
            procs.stop()
    for args in (["-g", "-l", "x", "h"], ["-g", "-r", "x", "h"], ["-g", "-l", "x", "-r", "x"],
                 ["-g", "-l", "x", "-r", "x", "-e", "0", "h"], ["-g", "-l", "x", "-r", "x", "-b", "-1", "h"],
                 ["-g", "-l", "x", "-r", "x", "-m", "1k", "h"]):
        r = ftp(tree, *args)
        assert r.returncode == 243 and b"Usage: ftpget" in r.stderr


LONG = "x" * 600


@pytest.mark.parametrize("replies,greeting,code,msg", [
    ({}, "220-first\r\n220-second\r\n220 last\r\n", 0, ""),
    ({}, "220-" + LONG[:505] + "500 fake\r\n220 last\r\n", 0, ""),
    ({}, "220-a\0" + LONG[:503] + "500 fake\r\n220 last\r\n", 0, ""),
    ({}, "421 busy\x01now\r\n", 243, "ftpget: unexpected server response: 421 busy\n"),
    ({"PASV": "227 Entering Passive Mode 127,0,0,1,4,1\r\n"}, None, 243,
     "ftpget: unexpected server response to PASV: 227 Entering Passive Mode 127,0,0,1,4,1\n"),
    ({"PASV": "227 (127,0,0,1,256,1)\r\n"}, None, 243,
     "ftpget: unexpected server response to PASV: 227 (127,0,0,1,256,1)\n"),
    ({"PASV": "227 (" + LONG + ")\r\n"}, None, 243, None),
    ({"SIZE": "213 \r\n"}, None, 243, "ftpget: unexpected server response to SIZE: 213 \n"),
    ({"SIZE": "213 12x\r\n"}, None, 243, "ftpget: unexpected server response to SIZE: 213 12x\n"),
    ({"SIZE": "213-size\r\n more\r\n213 4\r\n"}, None, 0, ""),
    ({"USER": "230 in already\r\n"}, None, 0, ""),
    ({"USER": "500 no\r\n"}, None, 243, "ftpget: unexpected server response to USER: 500 no\n"),
])
def test_scripted_replies(tree, tmp_path, replies, greeting, code, msg):
    with ftp_net.private_netns():
        kw = {"greeting": greeting} if greeting else {}
        srv = ScriptedFTP(files={"f": b"data"}, replies=replies, **kw)
        try:
            r = ftp(tree, "-g", "-P", SCRIPT_PORT, "-l", tmp_path / "f", "-r", "f", "127.0.0.1")
        finally:
            srv.close()
    assert r.returncode == code, r.stderr
    if msg is not None:
        assert err(r) == msg
    if code == 0:
        assert (tmp_path / "f").read_bytes() == b"data"
    # A long line is never read as two.
    assert len(srv.received) <= 9


@pytest.mark.parametrize("reply,msg", [
    ("229 Extended Passive Mode (4001)\r\n", "ftpget: unexpected server response to EPSV: 229 Extended Passive Mode (4001)\n"),
    ("229 (|||70000|)\r\n", "ftpget: unexpected server response to EPSV: 229 (|||70000|)\n"),
    ("227 (127,0,0,1,4,1)\r\n", "ftpget: unexpected server response to EPSV: 227 (127,0,0,1,4,1)\n"),
])
def test_epsv_forms(tree, tmp_path, reply, msg):
    with ftp_net.private_netns():
        srv = ScriptedFTP(host="::1", files={"f": b"data"}, replies={"EPSV": reply})
        try:
            r = ftp(tree, "-g", "-P", SCRIPT_PORT, "-l", tmp_path / "f", "-r", "f", "::1")
        finally:
            srv.close()
    assert (r.returncode, err(r)) == (243, msg)


def test_epsv_and_unused_pasv_address(tree, tmp_path):
    with ftp_net.private_netns():
        for host in ("::1", "127.0.0.1"):
            # The scripted PASV names 198.51.100.7: the client uses the
            # control connection's address.
            srv = ScriptedFTP(host=host, files={"f": K1})
            try:
                r = ftp(tree, "-g", "-P", SCRIPT_PORT, "-l", tmp_path / "f", "-r", "f", host)
            finally:
                srv.close()
            assert r.returncode == 0, r.stderr
            assert (tmp_path / "f").read_bytes() == K1
            assert (b"EPSV\r\n" if ":" in host else b"PASV\r\n") in srv.received


def test_abort_of_a_server_still_sending(tree, tmp_path):
    # The server would send for ever: the range ends it with ABOR, the
    # client closes the data connection, reads 426 then 226 and quits.
    with ftp_net.private_netns():
        srv = ScriptedFTP(files={"f": K1}, endless=True)
        try:
            r = ftp(tree, "-g", "-P", SCRIPT_PORT, "-b", "0", "-e", "100", "-l", tmp_path / "f", "-r", "f",
                    "127.0.0.1", timeout=15)
        finally:
            srv.close()
    assert (r.returncode, r.stderr) == (0, b"")
    assert (tmp_path / "f").read_bytes() == K1[:100]
    assert srv.commands()[-2:] == [b"ABOR", b"QUIT"]


@pytest.mark.parametrize("args,code", [(["-b", "0", "-e", "1000"], 243), ([], 243)])
def test_death_mid_transfer(tree, tmp_path, args, code):
    with ftp_net.private_netns():
        srv = ScriptedFTP(files={"f": K1}, die=300)
        try:
            r = ftp(tree, "-g", "-P", SCRIPT_PORT, *args, "-l", tmp_path / "f", "-r", "f", "127.0.0.1")
        finally:
            srv.close()
    assert r.returncode == code
    if not args:
        assert err(r).startswith("ftpget: fgets")


def test_upload_rejected_by_scripted_server(tree, tmp_path):
    src = tmp_path / "s"
    src.write_bytes(b"abc")
    with ftp_net.private_netns():
        srv = ScriptedFTP(replies={"STOR": "553 not here\x1bX\r\n"})
        try:
            r = ftp(tree, "-P", SCRIPT_PORT, "-l", src, "-r", "d/s", "127.0.0.1", name="ftpput")
        finally:
            srv.close()
    assert (r.returncode, err(r)) == (242, "ftpput: unexpected server response to STOR: 553 not here\n")
    assert srv.commands() == [b"USER anonymous", b"PASS ftpuser@", b"TYPE I", b"CWD d", b"PASV",
                              b"ALLO 3", b"STOR s"]


@pytest.fixture
def vsftpd(tmp_path):
    procs = ftp_net.Processes()
    with ftp_net.private_netns():
        try:
            root = tmp_path / "vroot"
            (root / "pub").mkdir(parents=True)
            (root / "pub" / "x.bin").write_bytes(BLOB)
            os.chmod(tmp_path, 0o755)
            os.chmod(root, 0o555)
            ftp_net.start_vsftpd(procs, tmp_path, root)
            yield root
        finally:
            procs.stop()


def test_vsftpd(tree, vsftpd, tmp_path):
    out = tmp_path / "v"
    r = ftp(tree, "-g", "-P", VSFTPD_PORT, "-l", out, "-r", "pub/x.bin", "127.0.0.1")
    assert (r.returncode, r.stderr) == (0, b"")
    assert out.read_bytes() == BLOB
    r = ftp(tree, "-g", "-P", VSFTPD_PORT, "-b", "5000", "-e", "3000", "-l", out, "-r", "pub/x.bin", "127.0.0.1")
    assert (r.returncode, r.stderr) == (0, b"")
    assert out.read_bytes() == BLOB[5000:8000]
    peer = tmp_path / "curl"
    subprocess.run(["curl", "-s", "-r", "5000-7999", "-o", peer, f"ftp://127.0.0.1:{VSFTPD_PORT}/pub/x.bin"],
                   check=True)
    assert peer.read_bytes() == out.read_bytes()
    src = tmp_path / "s"
    src.write_bytes(K1)
    r = ftp(tree, "-P", VSFTPD_PORT, "-l", src, "-r", "incoming/up", "127.0.0.1", name="ftpput")
    assert (r.returncode, r.stderr) == (0, b"")
    assert (vsftpd / "incoming" / "up").read_bytes() == K1


def test_upload_to_a_closed_data_connection(tree, tmp_path):
    # The write fails (SIGPIPE is ignored): a write error, 243.
    src = tmp_path / "big"
    src.write_bytes(BLOB * 40)
    with ftp_net.private_netns():
        srv = ScriptedFTP(stor_close=True)
        try:
            r = ftp(tree, "-P", SCRIPT_PORT, "-l", src, "-r", "big", "127.0.0.1", name="ftpput")
        finally:
            srv.close()
    assert r.returncode == 243
    assert err(r).startswith("ftpput: write error: ")


def test_silent_server_ends_by_the_watchdog(tree, tmp_path):
    with ftp_net.private_netns():
        hold = threading.Event()
        srv = ScriptedFTP(hold=hold)
        try:
            r = ftp(tree, "-g", "-P", SCRIPT_PORT, "-l", tmp_path / "f", "-r", "f", "127.0.0.1")
        finally:
            hold.set()
            srv.close()
    assert (r.returncode, err(r)) == (242, "ftpget: Transfer timeout!\n\n")


def test_bind_address_and_local_file_errors(tree, scene):
    out = scene.tmp / "b"
    r = ftp(tree, "-g", "-B", "127.0.0.1", "-P", PYFTP_PORT, "-l", out, "-r", "pub/k.bin", "127.0.0.1")
    assert r.returncode == 0 and out.read_bytes() == K1
    for extra in ([], ["-c"]):
        r = ftp(tree, "-g", *extra, "-P", PYFTP_PORT, "-l", scene.tmp / "no" / "dir", "-r", "pub/k.bin",
                "127.0.0.1")
        assert (r.returncode, err(r)) == (242, "ftpget: Open file err\n\n")


@pytest.mark.parametrize("args,code,msg", [
    (["-e", "2"], 242, "ftpget: unexpected server response to SIZE: 502 no SIZE here\n"),
    (["-b", "1"], 242, "ftpget: unexpected server response to SIZE: 502 no SIZE here\n"),
    # An unknown size is no refusal: the limit holds over the data itself.
    (["-m", "100"], 0, ""),
    (["-m", "4"], 0, ""),
    (["-m", "3"], 242, "ftpget: File too big\n\n"),
    (["-m", "3", "-c"], 242, "ftpget: File too big\n\n"),
    ([], 0, ""),
])
def test_server_without_size(tree, tmp_path, args, code, msg):
    with ftp_net.private_netns():
        srv = ScriptedFTP(files={"f": b"data"}, replies={"SIZE": "502 no SIZE here\r\n"})
        try:
            r = ftp(tree, "-g", "-P", SCRIPT_PORT, *args, "-l", tmp_path / "f", "-r", "f", "127.0.0.1")
        finally:
            srv.close()
    assert (r.returncode, err(r)) == (code, msg)
    # A range needs the size; a limit alone does not.
    assert (b"RETR f\r\n" in srv.received) == (args[:1] not in (["-e"], ["-b"]))
    if code == 0:
        out = (tmp_path / "f").read_bytes()
        assert (gzip.decompress(out) if "-c" in args else out) == b"data"
