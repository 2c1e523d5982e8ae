"""The interactive line editor, driven through its test driver on a real
pseudo-terminal (byte-exact output) and on a tmux screen."""
import os
import signal
import subprocess
import time

import pytest

from conftest import run
from lineedit_pty import Pty, Tmux, have_tmux, parse, set_size

ESC = b"\x1b"
HOME_KEYS = [ESC + b"[1~", ESC + b"[7~", ESC + b"[H", ESC + b"OH"]
END_KEYS = [ESC + b"[4~", ESC + b"[8~", ESC + b"[F", ESC + b"OF"]


@pytest.fixture
def pty(tree, tmp_path):
    opened = []

    def start(*args, **kw):
        p = Pty(tree, tmp_path, args, **kw)
        opened.append(p)
        return p

    yield start
    for p in opened:
        p.close()


def edit(pty, keys, args=(), **kw):
    """Types keys into one call; returns (output after the prompt, rc, bytes)."""
    p = pty("-n", 1, *args, **kw)
    p.prompt()
    p.send(keys)
    assert p.finish() == 0
    rc, line, term = parse(p.result(0))
    assert term == "restored"
    return p.out[p.mark:], rc, line


# keys after the prompt, the bytes the editor writes back, the line it returns
CASES = [
    (b"abc\r", b"abc\r\n", b"abc\n"),
    (b"abc\n", b"abc\r\n", b"abc\n"),
    (b"\r", b"\r\n", b"\n"),
    *[(b"abc" + k + b"X\r", b"abc\b\b\bXabc\b\b\babc\r\n", b"Xabc\n") for k in HOME_KEYS],
    *[(b"abc\x1b[H" + k + b"Y\r", b"abc\b\b\babcY\r\n", b"abcY\n") for k in END_KEYS],
    (b"abc\x1b[D\x1b[DX\r", b"abc\b\bXbc\b\bbc\r\n", b"aXbc\n"),
    (b"abc\x1bOD\x1b[C\x1b[CZ\r", b"abc\bcZ\r\n", b"abcZ\n"),
    (b"abcdefgh\x1b[H\x1b[F", b"abcdefgh\x1b[8Dabcdefgh", None),
    (b"abc\x7f\r", b"abc\b \b\r\n", b"ab\n"),
    (b"abc\x08\x08\r", b"abc\b \b\b \b\r\n", b"a\n"),
    (b"abc\x1b[D\x1b[D\x1b[3~\r", b"abc\b\bc \b\bc\r\n", b"ac\n"),
    (b"abc\x1b[D\x04\r", b"abc\b \b\r\n", b"ab\n"),
    (b"abc\x1b[3~\x04\r", b"abc\r\n", b"abc\n"),
    (b"ab cd  \x17\r", b"ab cd  \b\b\b\b    \b\b\b\b\r\n", b"ab \n"),
    (b"ab  \x17\x17\r", b"ab  \b\b\b\b    \b\b\b\b\r\n", b"\n"),
    (b"x\x1b[2~\r", b"x\x07\r\n", b"x\n"),
    (b"\x01\x02\x00\x9b\x1a\x1cq\r", b"q\r\n", b"q\n"),
    # Keys of other terminals are consumed whole, nothing of them is typed.
    (b"a\x1b[1;5Cb\x1b[15~c\x1bOPd\r", b"a\x07b\x07c\x07d\r\n", b"abcd\n"),
    # A key typed inside a broken sequence is not lost.
    (b"a\x1b[\r", b"a\x07\r\n", b"a\n"),
    # History keys without history ring the bell.
    (b"a\x10\x0e\x1b[A\x1b[B\r", b"a\x07\x07\x07\x07\r\n", b"a\n"),
    (b"\x1bx\r", b"\x07\r\n", b"\n"),
    # 8-bit and UTF-8 text: one character, one column.
    (b"\xc3\xa9t\x1b[D\x1b[D\x1b[3~\r", b"\xc3\xa9t\b\bt \b\bt\r\n", b"t\n"),
    (b"\xe2\x82\xac\x7f\r", b"\xe2\x82\xac\b \b\r\n", b"\n"),
    # Bytes that are no text are shown as '?' and kept.
    (b"\xff\xc3x\r", b"??x\r\n", b"\xff\xc3x\n"),
]


@pytest.mark.parametrize("keys,shown,line", CASES, ids=[repr(c[0]) for c in CASES])
def test_keys(pty, keys, shown, line):
    if line is None:
        p = pty()
        p.prompt()
        p.send(keys)
        assert p.output(len(shown)) == shown
        return
    out, rc, got = edit(pty, keys)
    assert (out, got, rc) == (shown, line, len(line))
