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


def names(tree):
    return [n for n, _, current_only in ROWS if not (current_only and tree.legacy)]


def test_applet_list_is_whole():
    assert len(ROWS) == 45
    assert [n for n, _, c in ROWS if c] == ["smuxctl"]


def test_listing(tree):
    alone = run([tree.kaltrop])
    assert alone.returncode == 0 and alone.stderr == b""
    assert run([tree.kaltrop, "--help"]).stdout == alone.stdout
    out = alone.stdout
    assert BANNER.match(out)
    head, _, listed = out.partition(b"Currently defined functions:\n")
    assert b"Usage: kaltrop [function] [arguments]...\n   or: function [arguments]...\n\n" \
           b"\tKaltrop is a multi-call binary that combines many common Unix\n" in head
    assert len(head.split(b"\n")[1:4]) == 3 and head.split(b"\n")[4] == b""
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


@pytest.mark.parametrize("argv0, args, status, stderr", [
    # A lone --help shows the usage; with more arguments it is the applet's.
    ("cat", ["--help"], 1, b"\nUsage: cat "),
    ("/bin/foo", [], 1, b"foo: applet not found\n"),
    ("kaltrop", ["nosuch"], 1, b"nosuch: applet not found\n"),
    ("kaltrop", [""], 1, b": applet not found\n"),
    ("kaltrop.static", ["--help", "nosuch"], 1, b"nosuch: applet not found\n"),
    ("[[", ["--help"], 1, b"\nNo help available.\n\n"),
    # An applet that has not landed keeps its name and says so.
    ("/usr/bin/wget", ["http://127.0.0.1/"], 1, b"wget: not built yet\n"),
    ("kaltrop", ["/usr/bin/wget", "http://127.0.0.1/"], 1, b"wget: not built yet\n"),
    ("kaltrop", ["kaltrop", "wget"], 1, b"wget: not built yet\n"),
    # A leading "-" (how a login shell is started) is not part of the name.
    ("-wget", [], 1, b"wget: not built yet\n"),
    ("-/usr/bin/wget", [], 1, b"wget: not built yet\n"),
])
def test_dispatch(tree, argv0, args, status, stderr):
    r = run_as(tree.kaltrop, argv0, args)
    assert r.returncode == status
    assert r.stderr.endswith(stderr) or r.stderr.startswith(stderr) or stderr in r.stderr


def test_help_with_more_arguments_goes_to_the_applet(tree):
    # "sleep --help 1" is not a lone --help: sleep itself rejects it.
    r = run_as(tree.kaltrop, "sleep", ["--help", "x"])
    assert r.returncode == 1 and b"Usage: sleep" in r.stderr


def test_smuxctl_only_in_current(tree):
    r = run([tree.kaltrop, "smuxctl"])
    expected = b"smuxctl: applet not found\n" if tree.legacy else b"smuxctl: not built yet\n"
    assert r.returncode == 1 and r.stderr == expected
