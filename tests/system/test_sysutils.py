"""The small system applets the start-up scripts call: test ([ and [[),
echo, date and sleep.

Every run of date goes through setpriv with CAP_SYS_TIME dropped, and the
runs that set a date also preload the clock shim, which records the request
instead of passing it on: no test can change the host's clock."""
import contextlib
import os
import pathlib
import shutil
import socket
import stat
import subprocess
import tempfile
import time

import pytest

from conftest import ROOT, child_env, run, run_as

# ---------------------------------------------------------------- test

def t(tree, *args):
    return run([tree.kaltrop, "test", *args])


@pytest.mark.parametrize("args,status,err", [
    ([], 1, ""),
    ([""], 1, ""),
    (["x"], 0, ""),
    (["!", "x"], 1, ""),
    (["!"], 0, ""),                          # one non-empty argument
    (["-f"], 0, ""),
    (["-z"], 0, ""),
    (["!", "a", "=", "b"], 0, ""),           # three arguments after the negation
    (["!", "-z", ""], 1, ""),
    (["!", "=", "x"], 2, "test: x: unknown operand\n"),  # two words after the "!"
    (["a", "=", "b", "-o", "a", "=", "a"], 0, ""),
    (["x", "-o", "", "-a", ""], 0, ""),      # -a binds tighter than -o
    (["", "-a", "x", "-o", "y"], 0, ""),
    (["!", "x", "-a", "y"], 1, ""),          # ! applies to the primary only
    (["(", "", "-o", "x", ")", "-a", "y"], 0, ""),
    (["!", "(", "x", ")"], 1, ""),
    (["x", "-a", "-a", "-a", "x"], 0, ""),   # a word in operator position is a string
    (["-f", "=", "-f"], 0, ""),              # three words: the binary form wins
    # Errors: both sides are always evaluated, so the right reports.
    (["1", "-eq", "2", "-a", "x", "-eq", "3"], 2, "test: x: bad number\n"),
    (["x", "-o", "1", "-eq", "y"], 2, "test: y: bad number\n"),
    (["x", "y"], 2, "test: y: unknown operand\n"),
    (["(", "x", ")", ")"], 2, "test: ): unknown operand\n"),
    (["x", "-a"], 2, "test: argument expected\n"),
    (["(", "x"], 2, "test: closing paren expected\n"),
    (["(", "x", "y", ")"], 2, "test: closing paren expected\n"),
    (["-f", "x", "-a", "-n"], 2, "test: -n: argument expected\n"),
    (["x", "=", "y", "-o", "a", "="], 2, "test: =: argument expected\n"),
    (["!", "!"], 1, ""),
    (["!", "!", "!"], 2, "test: argument expected\n"),
    (["-t", "x"], 2, "test: x: bad number\n"),
])
def test_test_expressions(tree, args, status, err):
    r = t(tree, *args)
    assert (r.returncode, r.stderr.decode(), r.stdout) == (status, err, b"")


@pytest.mark.parametrize("left,op,right,status", [
    ("abc", "=", "abc", 0), ("abc", "==", "abd", 1), ("abc", "!=", "abd", 0),
    ("abc", "!=", "abc", 1), ("abc", "<", "abd", 0), ("b", "<", "a", 1),
    ("b", ">", "a", 0), ("a", ">", "a", 1), ("10", "<", "9", 0),
    ("10", "-gt", "9", 0), ("-5", "-lt", "3", 0), ("3", "-le", "3", 0),
    ("4", "-le", "3", 1), ("3", "-ge", "3", 0), ("2", "-ge", "3", 1),
    ("7", "-ne", "7", 1), ("7", "-eq", "007", 0),
    (" 5 ", "-eq", "5", 0), ("", "-eq", "0", 0), ("+5", "-eq", "5", 0),
    ("\t-3", "-eq", "-3", 0), ("  ", "-eq", "0", 0),
    # The gateway's long is 32 bits wide.
    ("2147483647", "-eq", "2147483647", 0), ("-2147483648", "-lt", "2147483647", 0),
])
def test_test_binary_operators(tree, left, op, right, status):
    r = t(tree, left, op, right)
    assert (r.returncode, r.stderr) == (status, b"")
    # The same operation inside a longer expression gives the same answer.
    r = t(tree, "x", "-a", left, op, right)
    assert (r.returncode, r.stderr) == (status, b"")


@pytest.mark.parametrize("left,right,bad,message", [
    ("99999999999", "1", "99999999999", "out of range"),
    ("2147483648", "0", "2147483648", "out of range"),
    ("0", "-2147483649", "-2147483649", "out of range"),
    ("5x", "5", "5x", "bad number"),
    ("5", "5 x", "5 x", "bad number"),
    ("-", "0", "-", "bad number"),
    ("0x10", "16", "0x10", "bad number"),
    ("1.5", "1", "1.5", "bad number"),
])
def test_test_number_errors(tree, left, right, bad, message):
    r = t(tree, left, "-gt", right)
    assert (r.returncode, r.stderr.decode()) == (2, f"test: {bad}: {message}\n")


@pytest.mark.parametrize("argv0,args,status,err", [
    ("[", ["a", "=", "a", "]"], 0, ""),
    ("[", ["a", "=", "b", "]"], 1, ""),
    ("[", ["a", "=", "a"], 2, "[: missing ]\n"),
    ("[", [], 2, "[: missing ]\n"),
    ("[", ["]"], 1, ""),
    ("[", ["a", "]]"], 2, "[: missing ]\n"),
    ("/usr/bin/[", ["-n", "x", "]"], 0, ""),
    ("[[", ["a", "=", "a", "]]"], 0, ""),
    ("[[", ["a", "=", "a", "]"], 2, "[[: missing ]]\n"),
    ("[[", ["!", "x", "]]"], 1, ""),
    ("test", ["a", "=", "a", "]"], 2, "test: ]: unknown operand\n"),
    ("test", ["a", "=", "a"], 0, ""),
])
def test_test_names(tree, argv0, args, status, err):
    r = run_as(tree.kaltrop, argv0, args)
    assert (r.returncode, r.stderr.decode()) == (status, err)


def test_test_bracket_through_kaltrop(tree):
    assert run([tree.kaltrop, "[", "x", "]"]).returncode == 0
    r = run([tree.kaltrop, "[[", "x"])
    assert (r.returncode, r.stderr) == (2, b"[[: missing ]]\n")


@pytest.mark.parametrize("args,status", [
    (["x", "-a"] * 50000 + ["x"], 0),
    (["x", "-o"] * 50000 + [""], 0),
    (["!"] * 100001 + ["x"], 1),
    (["("] * 1000 + ["x"] + [")"] * 1000, 0),
])
def test_test_long_expressions(tree, args, status):
    r = t(tree, *args)
    assert (r.returncode, r.stderr) == (status, b"")


def test_test_nesting_is_bounded(tree):
    # Deeper than any script goes, and deep enough to run a recursive
    # parser out of stack: refused as a syntax error.
    r = t(tree, *(["("] * 100000 + ["x"] + [")"] * 100000))
    assert (r.returncode, r.stderr) == (2, b"test: expression too deeply nested\n")


@pytest.fixture
def files(tmp_path):
    """A directory of one file of each kind the file tests tell apart."""
    d = tmp_path
    (d / "reg").write_text("data")
    (d / "empty").touch()
    (d / "dir").mkdir()
    os.mkfifo(d / "fifo")
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(d / "sock"))
    s.close()
    os.symlink("reg", d / "link")
    os.symlink("missing", d / "dangling")
    os.symlink("dir", d / "dirlink")
    os.mknod(d / "blk", stat.S_IFBLK | 0o600, os.makedev(7, 0))
    for name, mode in [("suid", 0o4755), ("sgid", 0o2755), ("none", 0o000),
                       ("oexec", 0o001), ("uexec", 0o100)]:
        (d / name).write_text("x")
        os.chmod(d / name, mode)
    (d / "sticky").mkdir()
    os.chmod(d / "sticky", 0o1777)
    (d / "noxdir").mkdir()
    os.chmod(d / "noxdir", 0o644)
    return d


@pytest.mark.parametrize("op,name,status", [
    ("-e", "reg", 0), ("-e", "missing", 1), ("-e", "dangling", 1), ("-e", "link", 0),
    ("-f", "reg", 0), ("-f", "dir", 1), ("-f", "link", 0), ("-f", "missing", 1),
    ("-d", "dir", 0), ("-d", "dirlink", 0), ("-d", "reg", 1),
    ("-c", "/dev/null", 0), ("-c", "reg", 1), ("-b", "blk", 0), ("-b", "/dev/null", 1),
    ("-p", "fifo", 0), ("-p", "reg", 1), ("-S", "sock", 0), ("-S", "fifo", 1),
    ("-h", "link", 0), ("-L", "link", 0), ("-h", "dangling", 0), ("-L", "reg", 1),
    ("-h", "missing", 1),
    ("-u", "suid", 0), ("-u", "sgid", 1), ("-g", "sgid", 0), ("-g", "suid", 1),
    ("-k", "sticky", 0), ("-k", "dir", 1),
    ("-s", "reg", 0), ("-s", "empty", 1), ("-s", "missing", 1),
    ("-O", "reg", 0), ("-G", "reg", 0), ("-O", "missing", 1),
    # As root: read and write always, execute when any execute bit is set.
    ("-r", "none", 0), ("-w", "none", 0), ("-x", "none", 1), ("-x", "oexec", 0),
    ("-x", "uexec", 0), ("-x", "noxdir", 1), ("-x", "dir", 0), ("-r", "missing", 1),
    ("-z", "", 0), ("-z", "x", 1), ("-n", "", 1), ("-n", "x", 0),
])
def test_test_file_tests(tree, files, op, name, status):
    r = run([tree.kaltrop, "test", op, name], cwd=files)
    assert (r.returncode, r.stderr) == (status, b"")


@pytest.fixture
def open_dir():
    """A directory that another user may look into (pytest's own are 0700)."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="kx-test-"))
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d)


NOBODY = 65534


@pytest.mark.parametrize("uid,gid,mode,groups,op,status", [
    # The owner's triplet counts for the owner, even when others may.
    (NOBODY, 0, 0o077, [], "-r", 1),
    (NOBODY, 0, 0o400, [], "-r", 0),
    (NOBODY, 0, 0o200, [], "-w", 0),
    (NOBODY, 0, 0o100, [], "-x", 0),
    (NOBODY, 0, 0o677, [], "-x", 1),
    # The group's triplet for the real or effective group ...
    (0, NOBODY, 0o040, [], "-r", 0),
    (0, NOBODY, 0o407, [], "-r", 1),
    # ... and for a supplementary group.
    (0, 4242, 0o020, [4242], "-w", 0),
    (0, 4242, 0o020, [4241], "-w", 1),
    (0, 4242, 0o010, [4240, 4241, 4242], "-x", 0),
    # Everybody else: the other triplet.
    (0, 0, 0o004, [], "-r", 0),
    (0, 0, 0o770, [], "-r", 1),
    (0, 0, 0o001, [], "-x", 0),
    (NOBODY, 0, 0o000, [], "-O", 0),
    (0, 0, 0o777, [], "-O", 1),
    (0, NOBODY, 0o000, [], "-G", 0),
    (0, 4242, 0o000, [4242], "-G", 1),
])
def test_test_access_as_other_user(tree, open_dir, uid, gid, mode, groups, op, status):
    f = open_dir / "f"
    f.write_text("x")
    os.chown(f, uid, gid)
    os.chmod(f, mode)
    who = ["--reuid", str(NOBODY), "--regid", str(NOBODY)]
    who += ["--groups", ",".join(map(str, groups))] if groups else ["--clear-groups"]
    r = run(["setpriv", *who, tree.kaltrop, "test", op, f])
    assert (r.returncode, r.stderr) == (status, b"")


@pytest.mark.parametrize("left,op,right,status", [
    ("old", "-nt", "new", 1), ("new", "-nt", "old", 0), ("old", "-ot", "new", 0),
    ("new", "-ot", "old", 1), ("old", "-nt", "old", 1),
    ("newer", "-nt", "new", 0),        # half a second later
    ("new", "-nt", "missing", 1), ("missing", "-ot", "new", 1),
    ("old", "-ef", "hard", 0), ("old", "-ef", "soft", 0), ("old", "-ef", "new", 1),
    ("old", "-ef", "missing", 1),
])
def test_test_file_comparisons(tree, tmp_path, left, op, right, status):
    for name, mtime in [("old", 1000.0), ("new", 2000.0), ("newer", 2000.5)]:
        (tmp_path / name).write_text(name)
        os.utime(tmp_path / name, (mtime, mtime))
    os.link(tmp_path / "old", tmp_path / "hard")
    os.symlink("old", tmp_path / "soft")
    r = run([tree.kaltrop, "test", left, op, right], cwd=tmp_path)
    assert (r.returncode, r.stderr) == (status, b"")


@pytest.mark.parametrize("operand,on_terminal,status", [
    ("0", True, 0), ("0", False, 1), (" 0 ", True, 0),
    ("", True, 0),                           # an empty operand is 0
    ("99", True, 1), ("-1", True, 1),
])
def test_test_terminal(tree, operand, on_terminal, status):
    main, side = os.openpty()
    try:
        r = subprocess.run([tree.kaltrop, "test", "-t", operand],
                           stdin=side if on_terminal else subprocess.DEVNULL,
                           capture_output=True, env=child_env(None), timeout=60)
    finally:
        os.close(main)
        os.close(side)
    assert (r.returncode, r.stderr) == (status, b"")


# ---------------------------------------------------------------- echo

@pytest.mark.parametrize("args,out", [
    ([], b"\n"),
    (["a", "b c", ""], b"a b c \n"),
    (["-n", "x"], b"-n x\n"),
    (["--help", "x"], b"--help x\n"),
    (["a\\cb"], b"a"),
    (["x\\c", "y"], b"x"),
    (["\\101"], b"\\101\n"),
    (["\\7", "\\1x"], b"\\7 \\1x\n"),
    (["\\0101"], b"A\n"),
    (["\\01234"], b"S4\n"),
    (["\\0400"], b" 0\n"),
    (["\\0"], b"\0\n"),
    (["\\08"], b"\x008\n"),
    (["\\x41"], b"A\n"),
    (["\\x414"], b"A4\n"),
    (["\\x4g"], b"\x04g\n"),
    (["\\x", "\\xg"], b"\\x \\xg\n"),
    (["\\q"], b"\\q\n"),
    (["\\8\\9\\ "], b"\\8\\9\\ \n"),
    (["end\\"], b"end\\\n"),
    (["\\a\\b\\f\\n\\r\\t\\v\\\\"], b"\a\b\f\n\r\t\v\\\n"),
])
def test_echo(tree, args, out):
    r = run([tree.kaltrop, "echo", *args])
    assert (r.returncode, r.stdout, r.stderr) == (0, out, b"")


def test_echo_by_name(tree):
    r = run_as(tree.kaltrop, "echo", ["hi", "\\x21"])
    assert (r.returncode, r.stdout) == (0, b"hi !\n")


@pytest.mark.parametrize("redirect", [">&-", ">/dev/full"])
def test_echo_unwritable_output(tree, redirect):
    # A closed standard output, or one that refuses the bytes: status 255.
    r = run(["sh", "-c", f'exec "$0" echo hello {redirect}', tree.kaltrop])
    assert (r.returncode, r.stderr) == (255, b"")


# ---------------------------------------------------------------- date

SYS_TIME_BIT = 25
NO_SYS_TIME = ["setpriv", "--inh-caps=-sys_time", "--bounding-set=-sys_time"]
SET_LOG = "KX_SETTIME_LOG"

CET = "CET-1CEST,M3.5.0,M10.5.0/3"
EST = "EST5EDT,M3.2.0,M11.1.0"
SUMMER = 1308043297          # Tue Jun 14 2011 09:21:37 UTC
WINTER = 1294826645          # Wed Jan 12 2011 10:04:05 UTC


@pytest.fixture(scope="module")
def no_sys_time():
    """The command prefix that runs date without CAP_SYS_TIME; checked once."""
    r = subprocess.run([*NO_SYS_TIME, "grep", "^CapEff:", "/proc/self/status"],
                       capture_output=True, check=True)
    caps = int(r.stdout.split()[1], 16)
    assert not caps & (1 << SYS_TIME_BIT), "setpriv did not drop CAP_SYS_TIME"
    return NO_SYS_TIME


@pytest.fixture(scope="module")
def settime_shim(tmp_path_factory):
    lib = tmp_path_factory.mktemp("shim") / "settime_shim.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(lib),
                    str(ROOT / "tests" / "shims" / "settime_shim.c")], check=True)
    return lib


class Date:
    """Runs date with CAP_SYS_TIME dropped, in a given time zone; with
    `shim`, the clock requests are recorded in `log` instead."""

    def __init__(self, tree, prefix, tmp_path, shim=None):
        self.tree, self.prefix, self.log, self.shim = tree, prefix, tmp_path / "settime.log", shim

    def __call__(self, *args, tz="UTC0", via=None):
        env = {"TZ": tz}
        if self.shim:
            env.update(LD_PRELOAD=str(self.shim), **{SET_LOG: str(self.log)},
                       ASAN_OPTIONS="exitcode=99:detect_leaks=0:verify_asan_link_order=0")
        cmd = [via] if via else [self.tree.kaltrop, "date"]
        return run([*self.prefix, *cmd, *args], env=env)

    def requests(self):
        """The clock settings asked for, as (clock, seconds, nanoseconds)."""
        if not self.log.exists():
            return []
        return [tuple(map(int, line.split())) for line in self.log.read_text().splitlines()]


@pytest.fixture
def date(tree, no_sys_time, tmp_path):
    return Date(tree, no_sys_time, tmp_path)


@pytest.fixture
def shimmed_date(tree, no_sys_time, tmp_path, settime_shim):
    return Date(tree, no_sys_time, tmp_path, settime_shim)


@contextlib.contextmanager
def zone(tz):
    """This process's time functions in the zone `tz`, for the expected values."""
    saved = os.environ.get("TZ")
    os.environ["TZ"] = tz
    time.tzset()
    try:
        yield
    finally:
        if saved is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = saved
        time.tzset()


def local(tz, when, fmt):
    """strftime of `when` in the zone `tz`, as the C library gives it."""
    with zone(tz):
        return time.strftime(fmt, time.localtime(when))


def mktime(tz, *fields):
    """mktime of year, month, day, hour, minute, second in the zone `tz`."""
    with zone(tz):
        return int(time.mktime((*fields, 0, 0, -1)))


@pytest.fixture
def ref(tmp_path):
    """A file whose modification time is the summer reference time."""
    f = tmp_path / "ref"
    f.write_text("x")
    os.utime(f, (SUMMER, SUMMER))
    return f


DEFAULT_FMT = "%a %b %e %H:%M:%S %Z %Y"


@pytest.mark.parametrize("args,tz,fmt", [
    ([], CET, DEFAULT_FMT),
    ([], EST, DEFAULT_FMT),
    (["-u"], CET, "%a %b %e %H:%M:%S UTC %Y"),
    (["-R"], CET, "%a, %d %b %Y %H:%M:%S %z"),
    (["-R"], EST, "%a, %d %b %Y %H:%M:%S %z"),
    (["-R", "-u"], CET, "%a, %d %b %Y %H:%M:%S UTC"),
    (["-I"], CET, "%Y-%m-%d"),
    (["-Idate"], CET, "%Y-%m-%d"),
    (["-Ihours"], CET, "%Y-%m-%dT%H%z"),
    (["-Iminutes"], EST, "%Y-%m-%dT%H:%M%z"),
    (["-Iseconds"], CET, "%Y-%m-%dT%H:%M:%S%z"),
    (["-Iseconds", "-u"], CET, "%Y-%m-%dT%H:%M:%SUTC"),
    (["-I", "-u"], CET, "%Y-%m-%d"),
    (["+%f"], CET, "%Y.%m.%d-%H:%M:%S"),
    (["+%fanything"], CET, "%Y.%m.%d-%H:%M:%S"),
    (["+%s %j %%"], CET, "%s %j %%"),
    (["-R", "+%H"], CET, "%H"),              # an operand's format wins
    (["+%H", "ignored"], CET, "%H"),
])
def test_date_formats(date, ref, args, tz, fmt):
    r = date("-r", ref, *args, tz=tz)
    zone = "UTC0" if "-u" in args else tz
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode() == local(zone, SUMMER, fmt) + "\n"


def test_date_empty_format(date, ref):
    r = date("-r", ref, "+")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"\n", b"")


def test_date_now(date):
    before = int(time.time())
    r = date("+%s")
    after = int(time.time())
    assert r.returncode == 0 and before <= int(r.stdout) <= after


# (date text, expected fields: year, month, day, hour, minute, second); None
# stands for the reference time's value.
@pytest.mark.parametrize("text,fields", [
    ("12:30", (None, None, None, 12, 30, 0)),
    ("12:30:45", (None, None, None, 12, 30, 45)),
    ("1.2-3:4", (None, 1, 2, 3, 4, 0)),
    ("1.2-3:4:5", (None, 1, 2, 3, 4, 5)),
    ("2009.07.08-09:10", (2009, 7, 8, 9, 10, 0)),
    ("2009.07.08-09:10:11", (2009, 7, 8, 9, 10, 11)),
    ("07080910", (None, 7, 8, 9, 10, 0)),
    ("07080910.5", (None, 7, 8, 9, 10, 5)),
    ("0708091099", (1999, 7, 8, 9, 10, 0)),
    ("070809102001.33", (2001, 7, 8, 9, 10, 33)),
    ("12312359", (None, 12, 31, 23, 59, 0)),
])
def test_date_texts(date, ref, text, fields):
    base = [int(local(CET, SUMMER, f)) for f in ("%Y", "%m", "%d")] + [0, 0, 0]
    want = [b if f is None else f for f, b in zip(fields, base)]
    r = date("-r", ref, "-d", text, "+%Y %m %d %H %M %S", tz=CET)
    assert (r.returncode, r.stderr) == (0, b"")
    assert list(map(int, r.stdout.split())) == want


@pytest.mark.parametrize("args,tz,out", [
    # Daylight saving is worked out anew for the date given.
    (["-d", "2011.01.05-12:00"], CET, "12:00 CET +0100"),
    (["-d", "2011.07.05-12:00"], CET, "12:00 CEST +0200"),
    (["-u", "-d", "2011.07.05-12:00"], CET, "12:00 UTC +0000"),
    # -D reads the text with strptime over the reference's fields.
    (["-D", "%Y/%m/%d", "-d", "2010/03/04"], CET, "2010-03-04 00:00"),
    (["-D", "%H", "-d", "07"], CET, "2011-06-14 07:00"),
])
def test_date_zones_and_hints(date, ref, args, tz, out):
    fmt = "+%Y-%m-%d %H:%M" if "-D" in args else "+%H:%M %Z %z"
    r = date("-r", ref, *args, fmt, tz=tz)
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0, out + "\n", b"")


def test_date_limits_of_the_clock(date):
    # The first and the last second a signed 32-bit count can hold.
    r = date("-d", "1970.01.01-00:00", "+%s")
    assert (r.returncode, r.stdout) == (0, b"0\n")
    r = date("-d", "2038.01.19-03:14:07", "+%s")
    assert (r.returncode, r.stdout) == (0, b"2147483647\n")


@pytest.mark.parametrize("text,args,tz", [
    ("0102030405", [], CET),                 # 1905
    ("0101000069", [], "UTC0"),              # 1969
    ("1969.12.31-23:59:59", [], "UTC0"),
    ("2038.01.19-03:14:08", [], "UTC0"),     # beyond a 32-bit clock
    ("010203", [], CET),
    ("01020304.", [], CET),
    ("01020304.x", [], CET),
    ("abc", [], CET),
    ("1.2-3", [], CET),
    ("12:xx", [], CET),
    ("12:30", ["-D", "%Y-%m-%d"], CET),
    ("-2147483648.1.1-0:0", [], CET),        # a year no int can shift
    ("-2147483648.1-0:0", [], CET),          # a month likewise
    # A field that does not fit an int is refused, not wrapped (to 2000,
    # to January 2000 and to 12:30).
    ("010203044294969296", [], "UTC0"),
    ("2000.4294967297.1-0:0", [], "UTC0"),
    ("4294967308:4294967326", [], "UTC0"),
    ("2147483648:00", [], "UTC0"),
    ("1.2-3:4:-2147483649", [], "UTC0"),
])
def test_date_invalid(date, ref, text, args, tz):
    r = date("-r", ref, *args, "-d", text, tz=tz)
    assert (r.returncode, r.stdout, r.stderr.decode()) == \
        (1, b"", f"date: invalid date '{text}'\n")


@pytest.mark.parametrize("args", [
    ["-s", "12:00", "-d", "13:00"],
    ["-d", "13:00", "-s", "12:00"],
    ["-R", "-I"],
    ["-Iseconds", "-R"],
    ["-Ifoo"],
    ["-Isecond"],
    ["-x"],
    ["-d"],
])
def test_date_usage(date, args):
    r = date(*args)
    assert r.returncode == 1 and r.stdout == b""
    assert b"\nUsage: date [OPTION]... [MMDDhhmm[[CC]YY][.ss]] [+FORMAT]\n" in r.stderr


def test_date_missing_reference(date):
    r = date("-r", "/nonexistent/ref")
    assert (r.returncode, r.stdout, r.stderr) == \
        (1, b"", b"date: can't stat '/nonexistent/ref': No such file or directory\n")


def test_date_unwritable_output(tree, no_sys_time, ref):
    r = run([*no_sys_time, "sh", "-c", 'exec "$0" date -r "$1" >/dev/full', tree.kaltrop, ref])
    assert (r.returncode, r.stderr) == \
        (1, b"date: standard output: No space left on device\n")


# Setting the clock: the shim records what date asks for.
@pytest.mark.parametrize("args,tz,fields,out_fmt", [
    (["010203041999"], "UTC0", (1999, 1, 2, 3, 4, 0), DEFAULT_FMT),
    (["010203041999.09"], CET, (1999, 1, 2, 3, 4, 9), DEFAULT_FMT),
    (["0102030499"], CET, (1999, 1, 2, 3, 4, 0), DEFAULT_FMT),
    (["01020304"], CET, (2011, 1, 2, 3, 4, 0), DEFAULT_FMT),   # the reference's year
    (["-s", "12:30"], CET, (2011, 6, 14, 12, 30, 0), DEFAULT_FMT),
    (["-s", "2000.01.01-00:00", "-u"], CET, (2000, 1, 1, 0, 0, 0), "%a %b %e %H:%M:%S UTC %Y"),
    (["010203041999", "+%s"], "UTC0", (1999, 1, 2, 3, 4, 0), DEFAULT_FMT),  # first operand only
    (["-s", "12:30", "+%H:%M", "0101000099"], CET, (2011, 6, 14, 12, 30, 0), "%H:%M"),
    (["010203041999", "011111111111"], "UTC0", (1999, 1, 2, 3, 4, 0), DEFAULT_FMT),
])
def test_date_sets_the_clock(shimmed_date, ref, args, tz, fields, out_fmt):
    r = shimmed_date("-r", ref, *args, tz=tz)
    zone = "UTC0" if "-u" in args else tz
    when = mktime(zone, *fields)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode() == local(zone, when, out_fmt) + "\n"
    assert shimmed_date.requests() == [(time.CLOCK_REALTIME, when, 0)]


@pytest.mark.parametrize("args", [
    ["-r", "REF"],
    ["-r", "REF", "-d", "12:30", "0101000099"],   # -d shows; the operand is ignored
    ["-r", "REF", "+%s"],
])
def test_date_shows_without_setting(shimmed_date, ref, args):
    args = [str(ref) if a == "REF" else a for a in args]
    r = shimmed_date(*args, tz=CET)
    assert (r.returncode, r.stderr) == (0, b"")
    assert shimmed_date.requests() == []


@pytest.mark.parametrize("text", ["0102030405", "010203044294969296"])
def test_date_sets_nothing_for_an_invalid_date(shimmed_date, text):
    r = shimmed_date(text, tz=CET)
    assert (r.returncode, r.stderr) == (1, f"date: invalid date '{text}'\n".encode())
    assert shimmed_date.requests() == []


def test_date_by_name_sets_the_clock(tree, shimmed_date, ref, tmp_path):
    link = tmp_path / "date"
    link.symlink_to(tree.kaltrop)
    r = shimmed_date("-r", ref, "-u", "-s", "2001.02.03-04:05:06", "+%s", via=link)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"981173106\n", b"")
    assert shimmed_date.requests() == [(time.CLOCK_REALTIME, 981173106, 0)]


def test_date_cannot_set(date, ref):
    # Without the capability (and without the shim) the system refuses; the
    # date given is still shown and the status stays 0.
    r = date("-r", ref, "010203041999", tz="UTC0")
    assert r.returncode == 0
    assert r.stderr == b"date: cannot set date: Operation not permitted\n"
    assert r.stdout == b"Sat Jan  2 03:04:00 UTC 1999\n"


# ---------------------------------------------------------------- sleep

SLEEP_USAGE = b"\nUsage: sleep N\n\nPause for N seconds\n"


@pytest.mark.parametrize("args,status,err", [
    (["0"], 0, b""),
    ([], 1, SLEEP_USAGE),
    (["1", "2"], 1, SLEEP_USAGE),
    (["1x"], 1, b"sleep: invalid number '1x'\n"),
    ([""], 1, b"sleep: invalid number ''\n"),
    (["-1"], 1, b"sleep: invalid number '-1'\n"),
    (["+1"], 1, b"sleep: invalid number '+1'\n"),
    ([" 1"], 1, b"sleep: invalid number ' 1'\n"),
    (["1 "], 1, b"sleep: invalid number '1 '\n"),
    (["1.5"], 1, b"sleep: invalid number '1.5'\n"),
    (["4294967296"], 1, b"sleep: invalid number '4294967296'\n"),
])
def test_sleep(tree, args, status, err):
    r = run([tree.kaltrop, "sleep", *args])
    assert (r.returncode, r.stdout) == (status, b"")
    if err.startswith(b"\n"):
        assert err in r.stderr
    else:
        assert r.stderr == err


def test_sleep_by_name(tree):
    r = run_as(tree.kaltrop, "sleep", ["0"])
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
