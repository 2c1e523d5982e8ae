"""The multi-call binary: which applet runs under which name, its own
answers (function listing, --help) and the usage texts of every applet."""
import ast
import pathlib
import re

import pytest

from conftest import ROOT, run, run_as

BANNER = re.compile(rb"^Kaltrop vv\d+\.\d+\.\d+ \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [A-Z]+\) multi-call binary\n")


def applet_rows():
    """(name, usage text, current_only) from the applet list, read the way a
    C compiler reads its string literals."""
    text = (ROOT / "build" / "applets.def").read_text()
    rows = []
    for m in re.finditer(r'^KX_APPLET\("([^"]+)", \w+, \w+, (\w+),((?:\s*"(?:[^"\\]|\\.)*")+)\)',
                         text, re.M):
        literals = re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(3))
        usage = "".join(ast.literal_eval('"' + s + '"') for s in literals)
        rows.append((m.group(1), usage, m.group(2) == "current_only"))
    return rows


ROWS = applet_rows()

# The applet table as the gateway's scripts and management software know
# it, written out here rather than read back from the list it checks.
APPLET_NAMES = [
    "[", "[[", "arp", "ash", "cat", "chmod", "chown", "cp", "date", "echo", "ftpget", "ftpput",
    "halt", "ifconfig", "init", "insmod", "kill", "killall", "linuxrc", "ln", "ls", "mkdir",
    "mknod", "mount", "mv", "netstat", "pidof", "ping", "ping6", "poweroff", "ps", "reboot", "rm",
    "rmmod", "route", "sh", "sleep", "smuxctl", "test", "top", "traceroute", "traceroute6",
    "umount", "vconfig", "wget",
]

# A few whole usage texts, as the applets' users read them.
USAGE_TEXTS = {
    "test": "EXPRESSION\n  or   [ EXPRESSION ]\n\nCheck file types and compares values "
            "returning an exit code\ndetermined by the value of EXPRESSION",
    "echo": "[ARG...]\n\nPrint the specified ARGs to stdout",
    "sleep": "N\n\nPause for N seconds",
    "date": "[OPTION]... [MMDDhhmm[[CC]YY][.ss]] [+FORMAT]\n\nDisplay current time in the given "
            "FORMAT, or set system date\n\nOptions:\n\t-R\t\tOutputs RFC-822 compliant date "
            "string\n\t-d STRING\tDisplays time described by STRING, not 'now'\n\t-I[TIMESPEC]"
            "\tOutputs an ISO-8601 compliant date/time string\n\t\t\tTIMESPEC='date' (or "
            "missing) for date only,\n\t\t\t'hours', 'minutes', or 'seconds' for date and\n"
            "\t\t\ttime to the indicated precision\n\t-D hint\t\tUse 'hint' as date format, "
            "via strptime()\n\t-s STRING\tSets time described by STRING\n\t-r FILE\t\t"
            "Displays the last modification time of FILE\n\t-u\t\tPrints or sets Coordinated "
            "Universal Time",
    "traceroute": "[-FIldnrv] [-f 1st_ttl] [-m max_ttl] [-p port#] [-q nqueries]\n\t[-s src_addr] "
                  "[-t tos] [-w wait] [-g gateway] [-i iface]\n\t[-z pausemsecs] host [data "
                  "size]\n\nTrace the route to \"host\"\n\nOptions:\n\t-F\tSet the don't "
                  "fragment bit\n\t-I\tUse ICMP ECHO instead of UDP datagrams\n\t-l\tDisplay "
                  "the ttl value of the returned packet\n\t-d\tSet SO_DEBUG options to socket\n"
                  "\t-n\tPrint hop addresses numerically rather than symbolically\n\t-r\tBypass "
                  "the normal routing tables and send directly to a host\n\t-v\tVerbose\n\t-m "
                  "max_ttl\tMax time-to-live (max number of hops)\n\t-p port#\tBase UDP port "
                  "number used in probes\n\t\t\t(default is 33434)\n\t-q nqueries\tNumber of "
                  "probes per 'ttl' (default 3)\n\t-s src_addr\tIP address to use as the source "
                  "address\n\t-t tos\t\tType-of-service in probe packets (default 0)\n\t-w "
                  "wait\t\tTime in seconds to wait for a response\n\t\t\t(default 3 sec)\n\t-g"
                  "\t\tLoose source route gateway (8 max)",
}
NO_HELP = ["[[", "ash", "linuxrc", "sh"]


def names(tree):
    return [n for n in APPLET_NAMES if not (n == "smuxctl" and tree.legacy)]


def test_applet_list_is_whole():
    assert [n for n, _, _ in ROWS] == APPLET_NAMES
    assert [n for n, _, c in ROWS if c] == ["smuxctl"]
    assert [n for n, u, _ in ROWS if u == "\b"] == NO_HELP
    for name, text in USAGE_TEXTS.items():
        assert dict((n, u) for n, u, _ in ROWS)[name] == text


def test_listing(tree):
    alone = run([tree.kaltrop])
    assert alone.returncode == 0 and alone.stderr == b""
    assert run([tree.kaltrop, "--help"]).stdout == alone.stdout
    out = alone.stdout
    assert BANNER.match(out)
    head, _, listed = out.partition(b"Currently defined functions:\n")
    assert b"Usage: kaltrop [function] [arguments]...\n   or: function [arguments]...\n\n" \
           b"\tKaltrop is a multi-call binary that combines many common Unix\n" in head
    # The banner, a notice of three lines, an empty line, then the usage.
    head_lines = head.split(b"\n")
    assert all(head_lines[1:4]) and head_lines[4] == b""
    assert head_lines[5] == b"Usage: kaltrop [function] [arguments]..."
    assert listed.endswith(b"\n\n")
    lines = listed[:-2].decode().split("\n")
    # The names in table order; a line is continued once it reaches 53 columns.
    assert ", ".join(l.strip().rstrip(",") for l in lines).split(", ") == names(tree)
    for i, line in enumerate(lines):
        assert line.startswith("\t") and not line.startswith("\t\t")
        body = line[:-1] if i < len(lines) - 1 else line
        if i < len(lines) - 1:
            assert line.endswith(",")
            # Wrapped only once the running count reached 53, never before.
            assert len(body) >= 53
            assert len(body) - len(body.split(", ")[-1]) - 2 < 53
    if not tree.legacy:
        ends = [l.rstrip(",").split(", ")[-1].strip() for l in lines]
        assert ends == ["ftpget", "linuxrc", "ping", "sleep", "vconfig", "wget"]


@pytest.mark.parametrize("name,text", sorted(USAGE_TEXTS.items()) + [(n, "\b") for n in NO_HELP])
def test_pinned_usage_texts(tree, name, text):
    r = run([tree.kaltrop, "--help", name])
    assert r.returncode == 1 and BANNER.match(r.stderr)
    body = r.stderr[BANNER.match(r.stderr).end():]
    want = "\nNo help available.\n\n" if text == "\b" else f"\nUsage: {name} {text}\n\n"
    assert body == want.encode()


def test_every_usage_text(tree):
    """Each applet's --help shows its own text: the store decodes whole and
    is indexed in table order in both configurations."""
    for name, usage, current_only in ROWS:
        r = run([tree.kaltrop, "--help", name])
        if current_only and tree.legacy:
            assert r.returncode == 1 and r.stderr == f"{name}: applet not found\n".encode()
            continue
        assert r.returncode == 1 and r.stdout == b""
        assert BANNER.match(r.stderr)
        body = r.stderr[BANNER.match(r.stderr).end():]
        if usage.startswith("\b"):
            assert body == b"\nNo help available.\n\n"
        else:
            assert body == f"\nUsage: {name} {usage}\n\n".encode()


CAT_USAGE = (b"\nUsage: cat [-u] [FILE]...\n\nConcatenate FILE(s) and print them to stdout\n\n"
             b"Options:\n\t-u\tUse unbuffered i/o (ignored)\n\n")
WGET_USAGE = (b"\nUsage: wget [OPTION]... HOST\n\nwget download and upload a file via HTTP\n\n"
              b"Options:\n\t-g    Download\n\t-s    Upload\n\t-v    Verbose\n"
              b"\t-u    Username to be used\n\t-p    Password to be used\n\t-l    Local file path\n"
              b"\t-r    Remote file path\n\t-P    Port to be used, optional\n"
              b"\t-B    Bind local ip, optional\n\t-A    Remote resolved ip, optional\n"
              b"\t-b    Transfer start position\n\t-e    Transfer length\n"
              b"\t-m    Max transfer size\n\t-c    Compress downloaded file\n\n")


# stderr: the whole of it, or for a usage display (starting with "\n") all
# that follows the banner line.
@pytest.mark.parametrize("argv0, args, status, stderr", [
    # A lone --help shows the usage; with more arguments it is the applet's.
    ("cat", ["--help"], 1, CAT_USAGE),
    ("/bin/cat", ["--help"], 1, CAT_USAGE),
    ("kaltrop", ["--help", "cat"], 1, CAT_USAGE),
    ("kaltrop", ["/bin/cat", "--help"], 1, CAT_USAGE),
    ("/bin/foo", [], 1, b"foo: applet not found\n"),
    ("kaltrop", ["nosuch"], 1, b"nosuch: applet not found\n"),
    ("kaltrop", [""], 1, b": applet not found\n"),
    ("kaltrop.static", ["--help", "nosuch"], 1, b"nosuch: applet not found\n"),
    ("[[", ["--help"], 1, b"\nNo help available.\n\n"),
    # The applet is the last part of the name (wget shows its usage, with
    # the transfer clients' status for it).
    ("/usr/bin/wget", ["127.0.0.1"], 243, WGET_USAGE),
    ("kaltrop", ["/usr/bin/wget", "127.0.0.1"], 243, WGET_USAGE),
    ("kaltrop", ["kaltrop", "wget"], 243, WGET_USAGE),
    # A leading "-" (how a login shell is started) is not part of the name.
    ("-wget", [], 243, WGET_USAGE),
    ("-/usr/bin/wget", [], 243, WGET_USAGE),
])
def test_dispatch(tree, argv0, args, status, stderr):
    r = run_as(tree.kaltrop, argv0, args)
    assert r.returncode == status
    if stderr.startswith(b"\n"):
        banner = BANNER.match(r.stderr)
        assert banner, r.stderr
        assert r.stderr[banner.end():] == stderr
    else:
        assert r.stderr == stderr


@pytest.mark.parametrize("args", [["--help", "x"], ["x", "--help"], ["--help", "--help"]])
def test_help_with_more_arguments_goes_to_the_applet(tree, args):
    # Not a lone --help: echo gets both words and prints them.
    r = run_as(tree.kaltrop, "echo", args)
    assert (r.returncode, r.stdout, r.stderr) == (0, " ".join(args).encode() + b"\n", b"")


def test_smuxctl_only_in_current(tree):
    r = run([tree.kaltrop, "smuxctl"])
    expected = b"smuxctl: applet not found\n" if tree.legacy else b"Usage: smuxctl COMMAND"
    assert r.returncode == 1 and expected in r.stderr
