"""The interactive line editor, driven through its test driver on a real
pseudo-terminal (byte-exact output) and on a tmux screen."""
import fcntl
import os
import select
import signal
import subprocess
import time

import pytest

from conftest import run
from lineedit_pty import Pty, Tmux, fixed_env, have_tmux, parse, set_size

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
    # Ctrl-W writes what one backspace per character would.
    (b"ab cd  \x17\r", b"ab cd  " + b"\b \b" * 4 + b"\r\n", b"ab \n"),
    (b"ab  \x17\x17\r", b"ab  " + b"\b \b" * 4 + b"\r\n", b"\n"),
    (b"ab cd e\x1b[D\x1b[D\x17\r", b"ab cd e\b\b\b e \b\b\b\b e \b\b\b e\r\n", b"ab  e\n"),
    (b"x\x1b[2~\r", b"x\x07\r\n", b"x\n"),
    (b"\x01\x02\x00\x9b\x1a\x1cq\r", b"q\r\n", b"q\n"),
    # Keys of other terminals are consumed whole, nothing of them is typed.
    (b"a\x1b[1;5Cb\x1b[15~c\x1bOPd\r", b"a\x07b\x07c\x07d\r\n", b"abcd\n"),
    # A key typed inside a broken sequence is not lost.
    (b"a\x1b[\r", b"a\x07\r\n", b"a\n"),
    # History keys without history ring the bell.
    (b"a\x10\x0e\x1b[A\x1b[B\r", b"a\x07\x07\x07\x07\r\n", b"a\n"),
    (b"\x1bx\r", b"\x07\r\n", b"\n"),
    (b"\x1b\xc3\xa9a\r", b"\x07a\r\n", b"a\n"),       # Alt with a non-ASCII key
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


def results(p, count):
    return [parse(l) for l in p.results(count) if l.startswith("rc=")]


def history(p):
    """The history the driver logged after its last call (-H)."""
    lines = p.results(1)
    at = max(i for i, l in enumerate(lines) if l.startswith("hist="))
    count = int(lines[at].split()[0].split("=")[1])
    return [bytes.fromhex(l.split("=", 1)[1]) for l in lines[at + 1:at + 1 + count]]


def session(pty, calls, *args, **kw):
    """One driver, one call per entry of `calls` (keys typed after each
    prompt); returns the driver and the results."""
    p = pty("-n", len(calls), *args, **kw)
    for i, keys in enumerate(calls):
        p.prompt()
        p.send(keys)
        p.result(i)
    assert p.finish() == 0
    return p, results(p, len(calls))


def test_line_limit(pty):
    # 1022 characters fit with the shell's 4096-byte buffer; more are ignored.
    out, rc, line = edit(pty, b"x" * 1030 + b"\r")
    assert (rc, line) == (1023, b"x" * 1022 + b"\n")
    # Each time the cursor reaches the last column, the character after it
    # (a blank at the end) and a backspace move the terminal to the next row.
    shown = b"".join(b"x" + (b" \b" if (2 + n) % 80 == 0 else b"") for n in range(1, 1023))
    assert out == shown + b"\r\n"
    # A small buffer caps the line at its size minus 2.
    out, rc, line = edit(pty, b"y" * 20 + b"\r", ("-b", 10))
    assert (rc, line) == (9, b"y" * 8 + b"\n")


def test_ctrl_c_and_ctrl_d(pty):
    p, got = session(pty, [b"abc\x1b[D\x03", b"\x04"], "-H", "-e", 1)
    assert got[0] == (0, b"", "restored")
    assert p.out.count(b"abc\bc\r\n") == 1
    # Ctrl-D on an empty line ends input; the (empty) line is remembered.
    assert got[1] == (-1, b"", "restored")
    assert history(p) == [b""]


def test_history_keeps_fifteen(pty):
    calls = [b"line%d\r" % i for i in range(16)]
    # From the newest line, 15 steps back reach the oldest kept; one more rings.
    calls.append(b"\x10" * 15 + b"\x10\r")
    p, got = session(pty, calls, "-H")
    assert got[16] == (6, b"line1\n", "restored")
    assert p.out[p.mark:].count(b"\x07") == 1
    hist = history(p)
    assert len(hist) == 15 and hist[0] == b"line2" and hist[-1] == b"line1"


def test_history_browsing_keeps_edits(pty):
    calls = [b"one\r", b"two\r",
             # up to "two", edit it, up to "one", back down: the edit is kept
             b"\x1b[Aed\x1b[A\x1b[B\r",
             # the new line typed before browsing comes back at the bottom
             b"new\x10\x0e\r"]
    p, got = session(pty, calls, "-H")
    assert [g[1] for g in got] == [b"one\n", b"two\n", b"twoed\n", b"new\n"]
    assert history(p) == [b"one", b"twoed", b"twoed", b"new"]
    # Redraws: "\r", prompt, line, erase to the end of the screen.
    assert b"\r> one\x1b[J" in p.out and b"\r> twoed\x1b[J" in p.out


def test_history_down_at_newest_rings(pty):
    p, got = session(pty, [b"a\r", b"\x1b[B\x0e\r"], "-H")
    assert got[1][:2] == (1, b"\n")
    assert p.out[p.mark:] == b"\x07\x07\r\n"


def test_browsing_starts_at_newest_after_ctrl_c(pty):
    # Ctrl-C while browsing an older line; the next Up shows the newest.
    p, got = session(pty, [b"one\r", b"two\r", b"\x1b[A\x1b[A\x03", b"\x1b[A\r"], "-H")
    assert got[3][1] == b"two\n"


def test_no_settings(pty):
    # Without settings there is no history and Tab does nothing.
    p, got = session(pty, [b"a\r", b"\x1b[A\t\r"], "-z")
    assert got[1][:2] == (1, b"\n")
    assert p.out[p.mark:] == b"\x07\r\n"


def test_plain_read_through_a_pipe(tree, tmp_path):
    # Standard input is no terminal: the prompt is written and a plain line
    # read, with its newline; nothing past the line is taken from the pipe,
    # so the next reader gets the rest.
    log = tmp_path / "log"
    drv = tree.dir / "kx-lineedit"
    r = run(["/bin/bash", "-c", f"{drv} -o {log} -p 'P> ' -n 2; cat"], input=b"one\ntwo\nthree\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"P> P> three\n"
    got = [parse(l) for l in log.read_text().splitlines()]
    assert [g[:2] for g in got] == [(4, b"one\n"), (4, b"two\n")]
    r = run([drv, "-o", tmp_path / "log2", "-p", "P> "], input=b"last")
    got = [parse(l) for l in (tmp_path / "log2").read_text().splitlines()]
    assert [g[:2] for g in got] == [(4, b"last"), (-1, b"")]


def test_plain_read_when_the_terminal_does_not_echo(pty):
    out, rc, line = edit(pty, b"se\x1b[Dcret\r", echo=False)
    # The terminal's own line discipline handled the keys; nothing echoed.
    assert (rc, line) == (10, b"se\x1b[Dcret\n")
    assert out == b""


@pytest.fixture
def fixture_dirs(tmp_path):
    """bin/ with a few commands; work/ with files and directories."""
    bin_dir = tmp_path / "bin"
    work = tmp_path / "work"
    for d in (bin_dir, work / "d" / "usr", work / "sub", work / "d" / "var", bin_dir / "edir"):
        d.mkdir(parents=True, exist_ok=True)
    for name in ("echo", "ecat", "zzz"):
        (bin_dir / name).write_text("")
    for name in ("a b", "abc", "x$y", "d/file", "#h"):
        (work / name).write_text("")
    return bin_dir, work


def complete(pty, fixture_dirs, keys, *args):
    bin_dir, work = fixture_dirs
    return edit(pty, keys, ("-s", bin_dir, *args), cwd=work)


# typed line with Tab, the line that comes back
COMPLETIONS = [
    (b"ech\t", b"echo "),
    (b"ls d/u\t", b"ls d/usr/"),          # a directory: no blank after it
    (b"ls d/\t", b"ls d/"),               # several matches, nothing in common beyond
    (b"ls d/fi\t", b"ls d/file "),
    (b"cat ab\t", b"cat abc "),
    (b"cat a\t", b"cat a"),               # "a b" and "abc"
    (b"cat a\\ \t", b"cat a\\ b "),        # a blank in a name is escaped
    (b'cat "a \t', b"cat a\\ b "),
    (b'cat a"b\t', b"cat abc "),           # quotes inside the word are no part of it
    (b"cat x\t", b"cat x\\$y "),
    (b"cat \\#\t", b"cat \\#h "),           # a word that begins with an escape
    (b"cat ab\\\t", b"cat abc "),           # a lone backslash at the end goes too
    (b"cd s\t", b"cd sub/"),
    (b"cd ab\t", b"cd ab"),               # directories only after cd
    (b"ls >ab\t", b"ls >abc "),
    (b"ls 2>&1 ab\t", b"ls 2>&1 abc "),
    (b"true; ech\t", b"true; echo "),
    (b"a && ech\t", b"a && echo "),
    (b"a | ech\t", b"a | echo "),
    (b"ls `ech\t", b"ls `echo "),
    (b"ls `x` ab\t", b"ls `x` abc "),
    (b"ls $(ech\t", b"ls $(echo "),
    (b"{ ech\t", b"{ echo "),
    (b"   ech\t", b"   echo "),
    (b"ech\x1b\t", b"echo "),             # ESC Tab completes too
    (b"e\t", b"e"),                       # echo, ecat, edir/
    (b"xy\t", b"xy"),                     # no match
    (b"ech\x1b[Dx\x1b[C\t", b"ecxh"),     # the word is what is before the cursor
    (b"echzz\x1b[D\x1b[D\t", b"echo zz"),  # the rest of the line stays after it
]


@pytest.mark.parametrize("keys,line", COMPLETIONS, ids=[repr(c[0]) for c in COMPLETIONS])
def test_completion(pty, fixture_dirs, keys, line):
    out, rc, got = complete(pty, fixture_dirs, keys + b"\r")
    assert got == line + b"\n"


def listing(matches, width):
    """The match list as it must appear: columns of the longest match plus
    2, filled downwards."""
    col = max(len(m) for m in matches) + 2
    cols = max(1, width // col)
    rows = len(matches) // cols + (1 if len(matches) % cols else 0)
    out = b""
    for r in range(rows):
        for c in range(cols):
            i = r + c * rows
            if i >= len(matches):
                break
            if c == cols - 1 or i + rows >= len(matches):
                out += matches[i] + b"\r\n"
                break
            out += matches[i].ljust(col)
    return out


def test_second_tab_lists_matches(pty, fixture_dirs):
    out, rc, line = complete(pty, fixture_dirs, b"ec\t\t\r")
    assert line == b"ec\n"
    assert out == (b"ec\x07\r> ec\x1b[J" + b"\r\n" + listing([b"ecat", b"echo"], 80) +
                   b"\r> ec\x1b[J\r\n")


def test_cd_lists_directories_only(pty, fixture_dirs):
    out, rc, line = complete(pty, fixture_dirs, b"cd \t\t\r")
    assert line == b"cd \n"
    assert listing([b"d/", b"sub/"], 80) in out


def test_cat_lists_files_and_directories(pty, fixture_dirs):
    out, rc, line = complete(pty, fixture_dirs, b"cat \t\t\r")
    assert listing([b"#h", b"a b", b"abc", b"d/", b"sub/", b"x$y"], 80) in out


@pytest.mark.parametrize("flags,path,env,want", [
    ("0x25", "BIN", None, b"echo "),
    ("0x05", None, {"PATH": "BIN"}, b"echo "),          # the environment's PATH
    ("0x25", "/nonexistent:BIN", None, b"echo "),
    ("0x25", "/nonexistent::BIN", None, b"ech"),        # an empty element ends the list
    ("0x25", "", None, b"ech"),                         # empty: "." only
    ("0x25", ":", None, b"ech"),
    ("0x01", "BIN", None, b"ech"),                      # no completion
])
def test_command_search_path(pty, fixture_dirs, flags, path, env, want):
    bin_dir, work = fixture_dirs
    args = ["-f", flags] + (["-s", path.replace("BIN", str(bin_dir))] if path is not None else [])
    if env:
        env = {k: v.replace("BIN", str(bin_dir)) for k, v in env.items()}
    out, rc, line = edit(pty, b"ech\t\r", args, cwd=work, env=env)
    assert line == want + b"\n"


def test_empty_search_path_completes_from_the_current_directory(pty, fixture_dirs):
    bin_dir, work = fixture_dirs
    out, rc, line = edit(pty, b"ab\t\r", ("-s", ""), cwd=work)
    assert line == b"abc \n"


def test_many_entries(pty, tmp_path):
    # Thousands of matches: the list grows as needed; all are listed.
    many = tmp_path / "many"
    many.mkdir()
    names = [b"f%04d" % i for i in range(3000)]
    for n in names:
        (many / n.decode()).write_text("")
    out, rc, line = edit(pty, b"ls many/f\t\t\r", cwd=tmp_path)
    assert line == b"ls many/f\n"
    assert listing([b"many/" + n for n in names], 80) in out


@pytest.mark.parametrize("typed,fits", [(770, True), (771, False), (790, False)])
def test_completion_that_would_overflow_is_dropped(pty, tmp_path, typed, fits):
    # A 250-character name completes while the line stays within its
    # 1022 characters; past that the completion is dropped.
    (tmp_path / ("L" * 250)).write_text("")
    keys = b"x" * typed + b" L\t\r"
    out, rc, line = edit(pty, keys, cwd=tmp_path)
    want = b"x" * typed + (b" " + b"L" * 250 + b" " if fits else b" L")
    assert line == want + b"\n"


def test_completion_within_a_small_buffer(pty, tmp_path):
    (tmp_path / ("L" * 250)).write_text("")
    (tmp_path / "Ls").write_text("")
    out, rc, line = edit(pty, b"cat L\t\r", ("-b", 64), cwd=tmp_path)
    assert line == b"cat L\n"


def test_common_prefix_that_fills_the_line(pty, tmp_path):
    for end in "12":
        (tmp_path / ("P" * 240 + end)).write_text("")
    out, rc, line = edit(pty, b"x" * 790 + b" P\t\r", cwd=tmp_path)
    assert line == b"x" * 790 + b" P\n"
    assert b"\x07" in out
    out, rc, line = edit(pty, b"x" * 700 + b" P\t\r", cwd=tmp_path)
    assert line == b"x" * 700 + b" " + b"P" * 240 + b"\n"


def test_hostile_file_names_reach_the_screen_harmless(pty, tmp_path):
    # A name with control bytes is listed and inserted with '?' on the
    # screen, never as the escape sequence itself; the line keeps the bytes.
    work = tmp_path / "w"
    work.mkdir()
    (work / "b\x1b[2Jx1").write_text("")
    (work / "b\x1b[2Jx2").write_text("")
    out, rc, line = edit(pty, b"cat b\t\t1\t\r", cwd=work)
    assert b"\x1b[2J" not in out
    assert b"\r\nb?[2Jx1  b?[2Jx2\r\n" in out
    assert b"\r> cat b'?'\\[2Jx\x1b[J" in out
    assert line == b"cat b'\x1b'\\[2Jx1 \n"


@pytest.mark.parametrize("name", ["x\nrm y", "x\ty"])
def test_control_characters_in_completed_names_are_quoted(pty, tree, tmp_path, name):
    # A newline from a file name must not end the command, nor a tab split
    # the word: they go in single quotes, and the shell reads the one name.
    work = tmp_path / "w"
    work.mkdir()
    (work / name).write_text("")
    out, rc, line = edit(pty, b"cat x\t\r", cwd=work)
    quoted = name.replace(name[1], "'" + name[1] + "'").replace(" ", "\\ ").encode()
    assert line == b"cat " + quoted + b" \n"
    assert b"\r> cat " + quoted.replace(name[1].encode(), b"?") + b" \x1b[J" in out
    r = run(["bash", "--posix", "-c", "printf '[%s]' " + line.decode()[4:]], cwd=work)
    assert r.stdout == b"[" + name.encode() + b"]"


RAW_BITS = __import__("termios").ICANON | __import__("termios").ECHO | __import__("termios").ISIG


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_signal_that_ends_the_program_restores_the_terminal(pty, sig):
    p = pty()
    before = p.initial_lflag
    p.prompt()
    p.send(b"ab")
    p.expect(b"ab")
    assert p.slave_lflag() & RAW_BITS == 0
    os.kill(p.proc.pid, sig)
    assert p.finish() == -sig
    assert p.slave_lflag() == before


def test_signal_the_caller_handles_ends_the_call(pty):
    # A signal the shell wants to act on at once ends the wait: the line is
    # dropped, -1 with EINTR, the terminal restored.
    p = pty("-i", "-n", 1)
    p.prompt()
    p.send(b"ab")
    p.expect(b"ab")
    os.kill(p.proc.pid, signal.SIGUSR1)
    assert p.finish() == 0
    assert p.results(1)[0] == "rc=-1 hex= errno=EINTR term=restored sig=1"
    assert p.out[p.mark:] == b"ab\r\n"


def test_window_size_change_redraws(pty):
    p = pty("-n", 1)
    p.prompt()
    p.send(b"x" * 50)
    p.expect(b"x" * 50)
    p.mark = len(p.out)
    set_size(p.master, 24, 20)
    # Up to the prompt's row: at 20 columns the 52 cells take 3 rows.
    redraw = (b"\x1b[2A\r> " + b"x" * 18 + b"x\b" + b"x" * 20 + b"x\b" + b"x" * 12 + b"\x1b[J")
    assert p.output(len(redraw)) == redraw
    p.send(b"\x1b[H!\r")
    assert p.finish() == 0
    assert parse(p.result(0))[1] == b"!" + b"x" * 50 + b"\n"


def test_wrapped_line_home_and_end_bytes(pty):
    # At 20 columns: 45 characters after a 2-column prompt end in row 2,
    # column 7. Home climbs two rows and goes to column 2; End rewrites.
    p = pty("-n", 1, cols=20)
    p.prompt()
    text = b"".join(b"%c" % (97 + i % 26) for i in range(45))
    p.send(text)
    p.expect(text[-5:])
    p.mark = len(p.out)
    p.send(b"\x1b[H")
    assert p.output(9) == b"\r\x1b[2A\x1b[2C"
    p.mark = len(p.out)
    p.send(b"\x1b[F")
    # After the last column the next character and a backspace make the
    # terminal wrap; then that character is written in its place.
    shown = text[:18] + text[18:19] + b"\b" + text[18:38] + text[38:39] + b"\b" + text[38:]
    assert p.output(len(shown)) == shown
    p.send(b"\r")
    assert p.finish() == 0


@pytest.fixture
def tmux(tree, tmp_path):
    if not have_tmux():
        pytest.fail("tmux is not installed (tools/setup.sh installs it)")
    opened = []

    def start(*args, **kw):
        t = Tmux(tree, tmp_path, args, **kw)
        opened.append(t)
        return t

    yield start
    for t in opened:
        t.close()


def test_screen_wrapping_and_home_end_across_rows(tmux):
    t = tmux(cols=20, rows=10)
    t.wait_screen(lambda s: s[0].startswith(">"), "the prompt")
    text = "".join(chr(97 + i % 26) for i in range(45))
    t.keys(text)
    rows = ["> " + text[:18], text[18:38], text[38:]]
    t.wait_screen(lambda s: s[:3] == rows, "the wrapped line")
    assert t.cursor() == (7, 2)
    t.key("Home")
    t.keys("X")
    rows = ["> X" + text[:17], text[17:37], text[37:]]
    t.wait_screen(lambda s: s[:3] == rows, "the insertion at the start")
    assert t.cursor() == (3, 0)
    t.key("End")
    t.keys("YZ")
    t.wait_screen(lambda s: s[2] == text[37:] + "YZ", "the end of the line")
    assert t.cursor() == (10, 2)
    # Left across the row boundary and a deletion there.
    for _ in range(11):
        t.key("Left")
    t.key("BSpace")
    rows = ["> X" + text[:17], text[17:35] + text[36:38], text[38:] + "YZ"]
    t.wait_screen(lambda s: s[:3] == rows, "the deletion across rows")
    assert t.cursor() == (18, 1)
    t.key("Enter")
    got = t.wait_results(1)
    assert parse(got[0])[1] == ("X" + text[:35] + text[36:] + "YZ\n").encode()


def test_screen_word_deletion_to_the_start_of_a_row(tmux):
    # At 20 columns the 20-character word starts a row; Ctrl-W goes back
    # exactly one row to its column 0.
    t = tmux(cols=20, rows=10)
    t.wait_screen(lambda s: s[0].startswith(">"), "the prompt")
    t.keys("q" * 17 + " " + "w" * 20)
    t.wait_screen(lambda s: s[:2] == ["> " + "q" * 17, "w" * 20], "the line")
    assert t.cursor() == (0, 2)
    t.key("C-w")
    t.keys("Z")
    t.wait_screen(lambda s: s == ["> " + "q" * 17, "Z"], "the deletion")
    assert t.cursor() == (1, 1)
    t.key("Enter")
    assert parse(t.wait_results(1)[0])[1] == b"q" * 17 + b" Z\n"


def test_screen_utf8(tmux):
    # A UTF-8 character is one column: moving, deleting and wrapping over
    # them keep the screen and the line together.
    t = tmux(cols=12, rows=10)
    t.wait_screen(lambda s: s[0].startswith(">"), "the prompt")
    t.keys("héllo wörld €x")
    t.wait_screen(lambda s: s[:2] == ["> héllo wörl", "d €x"], "the wrapped line")
    assert t.cursor() == (4, 1)
    for _ in range(3):
        t.key("Left")
    t.key("BSpace")
    t.keys("Z")
    t.wait_screen(lambda s: s[:2] == ["> héllo wörl", "Z €x"], "the edit")
    assert t.cursor() == (1, 1)
    t.key("Home")
    t.key("Delete")
    t.wait_screen(lambda s: s[:2] == ["> éllo wörlZ", " €x"], "the deletion")
    assert t.cursor() == (2, 0)
    t.key("Enter")
    assert parse(t.wait_results(1)[0])[1] == "éllo wörlZ €x\n".encode()


def test_screen_resize(tmux):
    t = tmux(cols=40, rows=10)
    t.wait_screen(lambda s: s[0].startswith(">"), "the prompt")
    text = "0123456789" * 5
    t.keys(text)
    t.wait_screen(lambda s: s[:2] == ["> " + text[:38], text[38:]], "the line")
    t.tmux("resize-window", "-x", "25", "-y", "10")
    t.wait_screen(lambda s: "> " + text[:23] in s, "the redraw")
    screen = t.screen()
    at = screen.index("> " + text[:23])
    assert screen[at:at + 3] == ["> " + text[:23], text[23:48], text[48:]]
    t.key("Home")
    t.keys("#")
    t.wait_screen(lambda s: "> #" + text[:22] in s, "the insertion after the resize")
    t.key("Enter")
    assert parse(t.wait_results(1)[0])[1] == ("#" + text + "\n").encode()


def test_screen_listing(tmux, fixture_dirs):
    bin_dir, work = fixture_dirs
    for i in range(12):
        (work / f"file{i:02d}.txt").write_text("")
    t = tmux("-s", bin_dir, cols=40, rows=12, cwd=work)
    t.wait_screen(lambda s: s[0].startswith(">"), "the prompt")
    t.keys("cat fi")
    t.key("Tab")
    t.wait_screen(lambda s: s[0] == "> cat file", "the common prefix")
    t.key("Tab")
    names = [f"file{i:02d}.txt" for i in range(12)]
    want = [line.decode().rstrip() for line in
            listing([n.encode() for n in names], 40).split(b"\r\n")[:-1]]
    t.wait_screen(lambda s: s[1:1 + len(want)] == want, "the listing")
    screen = t.screen()
    assert screen[1 + len(want)] == "> cat file"
    assert t.cursor() == (10, 1 + len(want))
    t.keys("07")
    t.key("Tab")
    t.wait_screen(lambda s: s[1 + len(want)] == "> cat file07.txt", "the completion")
    t.key("C-c")
    assert parse(t.wait_results(1)[0])[:2] == (0, b"")


def test_prompt_of_several_lines(pty):
    # A redraw rewrites only the prompt's last line.
    p, got = session(pty, [b"one\r", b"\x1b[A\r"], "-p", "top\n> ")
    assert got[1][1] == b"one\n"
    assert p.out[p.mark:] == b"\r> one\x1b[J\r\n"
    assert p.out.count(b"top") == 2


def test_end_of_input_inside_a_sequence(pty):
    # The terminal hangs up in the middle of an escape sequence and of a
    # UTF-8 character: the call ends with -1, the text typed is kept.
    for tail in (b"\x1b[", b"\xc3"):
        p = pty("-H", hangup_ignored=True)
        p.prompt()
        p.send(b"ab" + tail)
        p.expect(b"ab")
        p.drained()
        os.close(p.master)
        p.master = os.open("/dev/null", os.O_RDONLY)
        assert p.proc.wait(timeout=20) == 0
        lines = p.log.read_text().splitlines()
        assert lines[0].startswith("rc=-1 hex=6162")


def test_type_ahead_is_kept_for_the_next_line(pty):
    # Keys typed before the next prompt are read by the next call: the
    # editor takes nothing past the Enter that ends its line.
    p = pty("-n", 3)
    p.prompt()
    p.send(b"one\rtwo\r\x1b[A\r")
    assert p.finish() == 0
    assert [g[1] for g in results(p, 3)] == [b"one\n", b"two\n", b"two\n"]


def test_signal_ends_the_plain_read(tree, tmp_path):
    # Through a pipe too, a signal the shell acts on ends the wait at once.
    log = tmp_path / "log"
    proc = subprocess.Popen([tree.dir / "kx-lineedit", "-o", log, "-i", "-p", "P> "],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=fixed_env())
    assert proc.stdout.read(3) == b"P> "
    deadline = time.monotonic() + 20
    # The signal may come before the read begins: send it until it ends one.
    while proc.poll() is None:
        assert time.monotonic() < deadline, "the read did not end"
        proc.send_signal(signal.SIGUSR1)
        try:
            proc.wait(timeout=0.1)
        except subprocess.TimeoutExpired:
            pass
    assert proc.returncode == 0
    assert log.read_text() == "rc=-1 hex= errno=EINTR term=restored sig=1\n"
    proc.stdin.close()
    proc.stdout.close()


# ------------------------------------------------------- through the shell

@pytest.fixture
def shell(tree, tmp_path, fixture_dirs):
    """An interactive `kaltrop sh` on a pseudo-terminal, in work/, with a
    directory of one command of its own in front of its PATH and "$ " as
    its prompt."""
    bin_dir, work = fixture_dirs
    own = tmp_path / "own"
    own.mkdir()
    (own / "kxcmdone").write_text("#!/bin/sh\necho ran one\n")
    (own / "kxcmdone").chmod(0o755)
    opened = []

    def start(**kw):
        p = Pty(tree, tmp_path, argv=[tree.kaltrop, "sh", "-i"], cwd=work,
                env={"PS1": "$ ", "PATH": f"{own}:/usr/bin:/bin", "ENV": ""}, **kw)
        opened.append(p)
        p.prompt(b"$ ")
        return p

    yield start
    for p in opened:
        p.close()


def type_line(p, keys, shown):
    """Types keys at the prompt and waits for `shown` and the next prompt."""
    p.send(keys)
    p.mark = p.expect(shown)
    p.prompt(b"$ ")


def test_shell_completes_through_its_own_path(shell, tmp_path):
    p = shell()
    # The editor's command search follows the shell's PATH variable, as it
    # is when each line is read; the shell runs the completed line.
    p.send(b"kxcmdo\t\r")
    p.expect(b"\r$ kxcmdone \x1b[J\r\nran one\r\n")
    p.prompt(b"$ ")
    other = tmp_path / "bin2"
    other.mkdir()
    (other / "zecho").write_text("")
    type_line(p, f"PATH={other}:/usr/bin:/bin\r".encode(), b"\r\n")
    p.send(b"zec\t")
    p.expect(b"\r$ zecho \x1b[J")
    p.send(b"\x03")
    p.prompt(b"$ ")
    # cd completes directories only, and the shell runs the completed line.
    p.send(b"cd s\t\rpwd\r")
    p.expect(b"/work/sub\r\n")


def test_shell_history_and_editing(shell):
    p = shell()
    type_line(p, b"echo one\r", b"one\r\n")
    type_line(p, b"echo two\r", b"two\r\n")
    # Up twice: "echo one"; Home, a word in front, End, a word after.
    p.send(b"\x1b[A\x1b[A\x1b[Hx=1 \x1b[F three\r")
    p.expect(b"one three\r\n")
    p.prompt(b"$ ")
    p.send(b"echo $x\r")
    p.expect(b"\r\n\r\n")


def test_shell_interrupt_key(shell):
    p = shell()
    # Ctrl-C drops the line: nothing runs, the prompt comes again.
    p.send(b"echo never\x03")
    p.prompt(b"$ ")
    type_line(p, b"echo $?\r", b"0\r\n")
    # With a trap on SIGINT, Ctrl-C gives the shell an empty line and the
    # signal; the trap runs with the next command the shell evaluates.
    type_line(p, b"trap 'echo TRAPPED' INT\r", b"\r\n")
    p.send(b"echo never\x03")
    p.prompt(b"$ ")
    p.send(b"true\r")
    p.expect(b"TRAPPED\r\n")
    assert b"never\r\n" not in p.out.replace(b"echo never", b"")


def test_shell_runs_the_line_after_an_interrupted_job(shell):
    p = shell()
    p.send(b"sleep 100\r")
    p.expect(b"sleep 100\r\n")
    # Ctrl-C once the job holds the terminal: the job ends, and the very
    # next line runs (a pending interrupt must not swallow it).
    deadline = time.monotonic() + 20
    while os.tcgetpgrp(p.master) == p.proc.pid:
        assert time.monotonic() < deadline, "the job never got the terminal"
        time.sleep(0.01)
    p.send(b"\x03")
    p.prompt(b"$ ")
    type_line(p, b"echo one\r", b"echo one\r\none\r\n")


def test_shell_end_of_file_key_ends_it(shell):
    p = shell()
    type_line(p, b"exit_status_test=1\r", b"\r\n")
    p.send(b"\x04")
    assert p.finish() == 0


def test_shell_runs_commands_with_the_terminal_restored(shell):
    p = shell()
    before = p.initial_lflag
    p.send(b"sleep 5\r")
    p.expect(b"sleep 5\r\n")
    # While the command runs the terminal is as it was before the prompt.
    deadline = time.monotonic() + 20
    while p.slave_lflag() != before:
        assert time.monotonic() < deadline, "the terminal stayed raw"
        time.sleep(0.01)
    os.kill(p.proc.pid, signal.SIGHUP)
    p.finish()
    assert p.slave_lflag() == before


def test_shell_hangup_at_the_prompt_restores_the_terminal(shell):
    p = shell()
    p.send(b"ab")
    p.expect(b"ab")
    assert p.slave_lflag() & RAW_BITS == 0
    os.kill(p.proc.pid, signal.SIGHUP)
    assert p.finish() == -signal.SIGHUP
    assert p.slave_lflag() == p.initial_lflag


def nonblocking_argv(tree, *args):
    """argv that starts `kaltrop sh ARGS` with its standard input left
    non-blocking, as a careless program before it might."""
    code = ("import fcntl, os, sys; fcntl.fcntl(0, fcntl.F_SETFL, "
            "fcntl.fcntl(0, fcntl.F_GETFL) | os.O_NONBLOCK); os.execv(sys.argv[1], sys.argv[1:])")
    return ["/usr/bin/python3", "-c", code, tree.kaltrop, "sh", *args]


def test_shell_turns_off_ndelay_on_the_terminal(tree, tmp_path):
    p = Pty(tree, tmp_path, argv=nonblocking_argv(tree, "-i"), env={"PS1": "$ ", "ENV": ""})
    try:
        # The first read fails; the shell says so, makes the terminal
        # blocking again and prompts anew.
        p.mark = p.expect(b"$ sh: turning off NDELAY mode\r\n$ ")
        assert not fcntl.fcntl(p.slave, fcntl.F_GETFL) & os.O_NONBLOCK
        p.send(b"echo ok\r")
        p.expect(b"echo ok\r\nok\r\n$ ")
        assert p.out.count(b"NDELAY") == 1
    finally:
        p.close()


def test_interactive_shell_on_a_pipe_turns_off_ndelay(tree):
    # An empty non-blocking pipe: the prompt, the word about it, and the
    # shell then waits for its line.
    r, w = os.pipe()
    proc = subprocess.Popen(nonblocking_argv(tree, "-i"), stdin=r, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=fixed_env({"PS1": "$ ", "ENV": ""}))
    os.close(r)
    try:
        err = b""
        deadline = time.monotonic() + 20
        while b"\n" not in err:
            assert time.monotonic() < deadline, err
            if select.select([proc.stderr], [], [], 0.1)[0]:
                err += os.read(proc.stderr.fileno(), 4096)
        assert err == b"sh: turning off NDELAY mode\n"
        os.write(w, b"echo ok\n")
        os.close(w)
        w = None
        out, rest = proc.communicate(timeout=20)
        assert out.endswith(b"$ $ ok\n$ ") and rest == b""
        assert proc.returncode == 0
    finally:
        if w is not None:
            os.close(w)
        if proc.poll() is None:
            proc.kill()
            proc.wait()


# Keys typed at an interactive shell and the bytes it answers with, in turn.
PROMPT_SESSIONS = {
    # Prompts are written as they are, without expansion.
    "ps1 verbatim": [(b"PS1='$HOME\\$ '\r", b"PS1='$HOME\\$ '\r\n$HOME\\$ "),
                     (b"echo x\r", b"echo x\r\nx\r\n$HOME\\$ ")],
    "ps2": [(b"echo 'a\r", b"echo 'a\r\nP2> "), (b"b'\r", b"b'\r\na\r\nb\r\n$ ")],
    # The interrupt key drops the line typed at either prompt and asks again
    # with the same prompt; the command being read goes on.
    "interrupt at ps2": [(b"for i in 1\r", b"for i in 1\r\nP2> "),
                         (b"do echo no\x03", b"do echo no\r\nP2> "),
                         (b"do echo $i; done\r", b"do echo $i; done\r\n1\r\n$ ")],
    # The suspend key is no signal at the prompt, and no text.
    "suspend key": [(b"echo a\x1a\x1ab\r", b"echo ab\r\nab\r\n$ ")],
    # An error in a file run by `.` names the file and its line; one in a
    # command typed at the prompt has no line number.
    "messages": [(b". ./bad\r", b". ./bad\r\nbefore\r\n"
                  b"sh: ./bad: line 3: syntax error: end of file unexpected\r\n$ "),
                 (b"cd /nonexistent\r", b"cd /nonexistent\r\nsh: cd: can't cd to /nonexistent\r\n$ "),
                 (b"eval 'cd /nonexistent'\r",
                  b"eval 'cd /nonexistent'\r\nsh: cd: can't cd to /nonexistent\r\n$ ")],
    "ignoreeof": [(b"set -o ignoreeof\r", b"set -o ignoreeof\r\n$ "),
                  (b"\x04", b'\r\nUse "exit" to leave shell.\r\n$ '),
                  (b"echo $?\r", b"echo $?\r\n0\r\n$ ")],
}


@pytest.mark.parametrize("name", PROMPT_SESSIONS)
def test_shell_prompts(tree, tmp_path, name):
    (tmp_path / "bad").write_text("echo before\nif\n")
    p = Pty(tree, tmp_path, argv=[tree.kaltrop, "sh", "-i"], cwd=tmp_path,
            env={"PS1": "$ ", "PS2": "P2> ", "ENV": ""})
    try:
        p.prompt(b"commands.\r\n\r\n$ ")
        for keys, answer in PROMPT_SESSIONS[name]:
            p.send(keys)
            assert p.output(len(answer))[:len(answer)] == answer
            p.mark += len(answer)
    finally:
        p.close()
