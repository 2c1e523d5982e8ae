"""The file applets and their copy and removal engine: cat, chmod, chown, cp,
ln, mkdir, mknod, mv and rm.

Every test works in a private temporary directory. Tests that need a second
file system (mv across file systems, a full disk, a read-only mount) run a
bash script in tools/sandbox, whose /tmp is a private tmpfs, and mount what
they need there. Where the applets agree with GNU coreutils, random trees are
copied by both and the results compared."""
import os
import pathlib
import pty
import random
import stat
import subprocess
import tempfile

import pytest

from conftest import run
from sandbox import run_in_sandbox

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.fixture
def work():
    """A private directory that an ordinary user may enter too."""
    d = tempfile.mkdtemp(prefix="kx-fileutils-")
    os.chmod(d, 0o755)
    yield pathlib.Path(d)
    # GNU rm copes with any depth and mode; make everything removable first.
    subprocess.run(["chmod", "-R", "u+rwx", d], capture_output=True)
    subprocess.run(["rm", "-rf", d], check=True)


def k(tree, applet, *args, cwd=None, input=None, user=None, env=None):
    argv = [tree.kaltrop, applet, *args]
    if user:
        argv = [*NOBODY, *argv]
    return run(argv, cwd=cwd, input=input, env=env)


def result(r):
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def in_sandbox(tree, script, input=None):
    """Runs a bash script in a fresh sandbox with $K set to kaltrop."""
    return run_in_sandbox(["/bin/bash", "-euc", script], input=input,
                          env={"K": str(tree.kaltrop)}, timeout=120)


def usage_of(tree, applet):
    r = k(tree, applet, "--help")
    assert r.returncode == 1 and b"\nUsage: " + applet.encode() + b" " in r.stderr
    return r.stderr


def write(path, data=b"x"):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


# ---------------------------------------------------------------- cat

def test_cat_files_stdin_and_failures(tree, work):
    write(work / "a", b"one\n")
    write(work / "b", b"two\n")
    (work / "d").mkdir()
    assert result(k(tree, "cat", "a", "-", "b", cwd=work, input=b"in\n")) == \
        (0, "one\nin\ntwo\n", "")
    assert result(k(tree, "cat", cwd=work, input=b"only stdin")) == (0, "only stdin", "")
    assert result(k(tree, "cat", "-u", "a", cwd=work)) == (0, "one\n", "")
    # A failing operand is reported and the others are still copied.
    assert result(k(tree, "cat", "missing", "a", "d", "b", cwd=work)) == (
        1, "one\ntwo\n",
        "cat: can't open 'missing': No such file or directory\n"
        "cat: read error: Is a directory\n")
    assert result(k(tree, "cat", "-q", cwd=work))[0] == 1


@pytest.mark.parametrize("size", [0, 1, 4095, 4096, 131073, 3 * 1024 * 1024 + 17])
def test_cat_copies_every_byte(tree, work, size):
    data = random.Random(size).randbytes(size)
    write(work / "f", data)
    # To a pipe, to a new file, and appended to a file (where the kernel's
    # fast copies do not apply): the same bytes each time.
    r = k(tree, "cat", "f", "f", cwd=work)
    assert (r.returncode, r.stdout == data + data, r.stderr) == (0, True, b"")
    with open(work / "out", "wb") as out:
        assert subprocess.run([tree.kaltrop, "cat", work / "f"], stdout=out).returncode == 0
    assert (work / "out").read_bytes() == data
    with open(work / "out", "ab") as out:
        assert subprocess.run([tree.kaltrop, "cat", work / "f"], stdout=out).returncode == 0
    assert (work / "out").read_bytes() == data + data


def test_cat_proc_file_and_write_error(tree, work):
    # /proc files report no size; all of their text still comes.
    r = k(tree, "cat", "/proc/self/mounts")
    assert r.returncode == 0 and b" / " in r.stdout
    write(work / "f", b"x" * 200000)
    with open("/dev/full", "wb") as full:
        r = subprocess.run([tree.kaltrop, "cat", work / "f"], stdout=full, stderr=subprocess.PIPE)
    assert (r.returncode, r.stderr) == (1, b"cat: write error: No space left on device\n")


# ---------------------------------------------------------------- mkdir

def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def test_mkdir(tree, work):
    assert result(k(tree, "mkdir", "a", "b", cwd=work)) == (0, "", "")
    assert mode_of(work / "a") == 0o755  # the umask of the tests is 022
    assert result(k(tree, "mkdir", "a", cwd=work)) == \
        (1, "", "mkdir: cannot create directory 'a': File exists\n")
    assert result(k(tree, "mkdir", "x/y", cwd=work)) == \
        (1, "", "mkdir: cannot create directory 'x/y': No such file or directory\n")
    # -p: parents made, existing parts fine, the text keeps its slashes.
    assert result(k(tree, "mkdir", "-p", "a//b/c/", "p/q", cwd=work)) == (0, "", "")
    assert (work / "a/b/c").is_dir() and (work / "p/q").is_dir()
    os.chmod(work / "a", 0o700)
    assert result(k(tree, "mkdir", "-p", "-m", "777", "a", cwd=work)) == (0, "", "")
    assert mode_of(work / "a") == 0o700  # an existing directory keeps its mode
    write(work / "file")
    assert result(k(tree, "mkdir", "-p", "file/sub", cwd=work)) == \
        (1, "", "mkdir: cannot create directory 'file/': File exists\n")


@pytest.mark.parametrize("args,mode", [
    (["-m", "700"], 0o700),
    (["-m", "a=rwx,g-w"], 0o757),
    (["-m", "u-w"], 0o577),
    (["-m", "1777"], 0o1777),
    (["-m", "=rx"], 0o555),          # a bare = is masked by the umask
    (["-p", "-m", "0"], 0o000),      # the parents still get made
])
def test_mkdir_modes(tree, work, args, mode):
    assert result(k(tree, "mkdir", *args, "n/d" if "-p" in args else "d", cwd=work)) == (0, "", "")
    path = work / ("n/d" if "-p" in args else "d")
    assert mode_of(path) == mode
    if "-p" in args:
        assert mode_of(work / "n") == 0o755


def test_mkdir_bad_mode_and_usage(tree, work):
    assert result(k(tree, "mkdir", "-m", "u+q", "d", cwd=work)) == \
        (1, "", "mkdir: invalid mode 'u+q'\n")
    assert not (work / "d").exists()
    r = k(tree, "mkdir", cwd=work)
    assert r.returncode == 1 and r.stderr == usage_of(tree, "mkdir")


# ---------------------------------------------------------------- mknod

def test_mknod(tree, work):
    assert result(k(tree, "mknod", "fifo", "p", cwd=work)) == (0, "", "")
    assert stat.S_ISFIFO(os.lstat(work / "fifo").st_mode) and mode_of(work / "fifo") == 0o644
    assert result(k(tree, "mknod", "-m", "600", "null", "c", "1", "3", cwd=work)) == (0, "", "")
    st = os.lstat(work / "null")
    assert stat.S_ISCHR(st.st_mode) and mode_of(work / "null") == 0o600
    assert (os.major(st.st_rdev), os.minor(st.st_rdev)) == (1, 3)
    assert result(k(tree, "mknod", "-m", "666", "u", "u", "4095", "1048575", cwd=work)) == (0, "", "")
    st = os.lstat(work / "u")
    assert mode_of(work / "u") == 0o666  # the umask is set aside with -m
    assert (os.major(st.st_rdev), os.minor(st.st_rdev)) == (4095, 1048575)
    assert result(k(tree, "mknod", "blk", "b", "7", "0", cwd=work)) == (0, "", "")
    assert stat.S_ISBLK(os.lstat(work / "blk").st_mode)
    # A mode that does not parse is ignored: 0666 under the umask.
    assert result(k(tree, "mknod", "-m", "bad", "f2", "p", cwd=work)) == (0, "", "")
    assert mode_of(work / "f2") == 0o644
    assert result(k(tree, "mknod", "fifo", "p", cwd=work)) == (1, "", "mknod: fifo: File exists\n")
    assert result(k(tree, "mknod", "d", "c", "4096", "0", cwd=work)) == \
        (1, "", "mknod: number 4096 is not in 0..4095 range\n")
    assert result(k(tree, "mknod", "d", "c", "1", "1048576", cwd=work)) == \
        (1, "", "mknod: number 1048576 is not in 0..1048575 range\n")
    assert result(k(tree, "mknod", "d", "c", "x", "1", cwd=work)) == \
        (1, "", "mknod: invalid number 'x'\n")


@pytest.mark.parametrize("args", [
    ["f", "p", "1", "2"],   # a FIFO takes no numbers
    ["d", "c", "1"],
    ["d", "b"],
    ["d", "x", "1", "2"],
    ["d", "", "1", "2"],
    ["d"],
    [],
])
def test_mknod_usage(tree, work, args):
    r = k(tree, "mknod", *args, cwd=work)
    assert (r.returncode, r.stderr) == (1, usage_of(tree, "mknod"))
    assert os.listdir(work) == []


# ---------------------------------------------------------------- rm

def test_rm(tree, work):
    write(work / "a")
    write(work / "d/sub/f")
    os.symlink("d", work / "l")
    assert result(k(tree, "rm", "a", "l", cwd=work)) == (0, "", "")
    assert sorted(os.listdir(work)) == ["d"]
    assert result(k(tree, "rm", "d", "missing", cwd=work)) == (
        1, "", "rm: d: is a directory\nrm: cannot remove 'missing': No such file or directory\n")
    assert result(k(tree, "rm", "-f", "missing", cwd=work)) == (0, "", "")
    assert result(k(tree, "rm", "-r", "d/", cwd=work)) == (0, "", "")
    assert os.listdir(work) == []
    assert result(k(tree, "rm", "-rf", cwd=work)) == (0, "", "")
    r = k(tree, "rm", cwd=work)
    assert (r.returncode, r.stderr) == (1, usage_of(tree, "rm"))


@pytest.mark.parametrize("operand", [".", "..", "./", "a/..", "a/.//", "../"])
def test_rm_dot_and_dotdot(tree, work, operand):
    write(work / "a/f")
    assert result(k(tree, "rm", "-rf", operand, cwd=work / "a")) == \
        (1, "", "rm: cannot remove '.' or '..'\n")
    assert (work / "a/f").exists()


def test_rm_interactive(tree, work):
    write(work / "d/f")
    write(work / "d/g")
    write(work / "h")
    # -i asks about everything; the answers come one line each.
    r = k(tree, "rm", "-ri", "d", "h", cwd=work, input=b"y\nn\ny\nn\ny\n")
    assert r.returncode == 0
    asked = r.stderr.decode()
    assert asked.startswith("rm: descend into directory 'd'? ")
    assert asked.endswith("rm: remove directory 'd'? rm: remove 'h'? ")
    # One of f and g (in the directory's order) is kept, so d stays too.
    assert len(os.listdir(work / "d")) == 1 and not (work / "h").exists()
    # End of input is no; the later of -f and -i wins.
    assert result(k(tree, "rm", "-f", "-i", "d", "-r", cwd=work, input=b""))[2] == \
        "rm: descend into directory 'd'? "
    assert result(k(tree, "rm", "-i", "-f", "-r", "d", cwd=work)) == (0, "", "")
    assert not (work / "d").exists()


def test_rm_asks_at_a_terminal_only(tree, work):
    sub = work / "u"
    sub.mkdir()
    write(sub / "ro")
    os.chmod(sub / "ro", 0o444)
    os.chown(sub, 65534, 65534)
    os.chown(sub / "ro", 65534, 65534)
    # Standard input not a terminal: no question, the file goes.
    write(sub / "ro2")
    os.chmod(sub / "ro2", 0o444)
    os.chown(sub / "ro2", 65534, 65534)
    assert result(k(tree, "rm", "ro2", cwd=sub, user=True, input=b"")) == (0, "", "")
    # At a terminal the write-protected file is asked about.
    master, slave = pty.openpty()
    try:
        os.write(master, b"n\n")
        r = subprocess.run([*NOBODY, tree.kaltrop, "rm", "ro"], stdin=slave, cwd=sub,
                           capture_output=True, timeout=30)
    finally:
        os.close(slave)
        os.close(master)
    assert (r.returncode, r.stderr) == (0, b"rm: remove 'ro'? ")
    assert (sub / "ro").exists()


def test_rm_unreadable_directory(tree, work):
    write(work / "top/locked/f")
    os.chmod(work / "top/locked", 0o300)
    subprocess.run(["chown", "-R", "65534:65534", work], check=True)
    r = k(tree, "rm", "-rf", "top", cwd=work, user=True)
    # The directory that cannot be read fails without a word of its own.
    assert result(r) == (1, "", "rm: cannot remove 'top': Directory not empty\n")
    assert (work / "top/locked").exists()


# ---------------------------------------------------------------- ln

def test_ln(tree, work):
    write(work / "t", b"data")
    (work / "dir").mkdir()
    assert result(k(tree, "ln", "t", "h", cwd=work)) == (0, "", "")
    assert os.lstat(work / "h").st_ino == os.lstat(work / "t").st_ino
    assert result(k(tree, "ln", "-s", "t", "s", cwd=work)) == (0, "", "")
    assert os.readlink(work / "s") == "t"
    # Into a directory, under the target's last component.
    assert result(k(tree, "ln", "-s", "/x/y/t/", "dir", cwd=work)) == (0, "", "")
    assert os.readlink(work / "dir/t") == "/x/y/t/"
    # One operand: the link is made in the current directory.
    assert result(k(tree, "ln", "-s", "/a/b//", cwd=work / "dir")) == (0, "", "")
    assert os.readlink(work / "dir/b") == "/a/b//"
    assert result(k(tree, "ln", "-s", "t", "s", cwd=work)) == (1, "", "ln: s: File exists\n")
    assert result(k(tree, "ln", "missing", "m", cwd=work)) == \
        (1, "", "ln: missing: No such file or directory\n")
    # A dangling symbolic link may be hard-linked.
    os.symlink("nowhere", work / "dangling")
    assert result(k(tree, "ln", "dangling", "dl", cwd=work)) == (0, "", "")
    assert os.readlink(work / "dl") == "nowhere"
    assert result(k(tree, "ln", "-sf", "u", "s", cwd=work)) == (0, "", "")
    assert os.readlink(work / "s") == "u"
    assert result(k(tree, "ln", "-sb", "v", "s", cwd=work)) == (0, "", "")
    assert (os.readlink(work / "s"), os.readlink(work / "s~")) == ("v", "u")
    assert result(k(tree, "ln", "-s", "-b", "-S", ".old", "w", "s", cwd=work)) == (0, "", "")
    assert (os.readlink(work / "s"), os.readlink(work / "s.old")) == ("w", "v")
    assert result(k(tree, "ln", "-sb", "w", "new", cwd=work)) == (0, "", "")
    # Several targets go into a directory; a failing one does not stop the rest.
    assert result(k(tree, "ln", "t", "missing", "h", "dir", cwd=work)) == \
        (1, "", "ln: dir/t: File exists\nln: missing: No such file or directory\n")
    assert sorted(os.listdir(work / "dir")) == ["b", "h", "t"]
    r = k(tree, "ln", cwd=work)
    assert (r.returncode, r.stderr) == (1, usage_of(tree, "ln"))


def test_ln_n_and_directories(tree, work):
    (work / "dir").mkdir()
    os.symlink("dir", work / "ldir")
    write(work / "t")
    # ldir is followed into dir unless -n; with -n -f the link itself goes.
    assert result(k(tree, "ln", "-s", "t", "ldir", cwd=work)) == (0, "", "")
    assert os.readlink(work / "dir/t") == "t"
    assert result(k(tree, "ln", "-snf", "t", "ldir", cwd=work)) == (0, "", "")
    assert os.readlink(work / "ldir") == "t"


def test_ln_f_onto_itself_keeps_the_file(tree, work):
    write(work / "t", b"only copy")
    os.link(work / "t", work / "h")
    # t's own name, however it is spelt, is refused even while the file
    # has a second name.
    for name in ("t", "./t"):
        assert result(k(tree, "ln", "-f", "t", name, cwd=work)) == \
            (1, "", f"ln: 't' and '{name}' are the same file\n")
        assert (work / "t").read_bytes() == b"only copy"
    # Another name of the same file is replaced as any other, since the
    # file keeps t: as GNU ln does.
    assert result(k(tree, "ln", "-f", "t", "h", cwd=work)) == (0, "", "")
    assert os.lstat(work / "h").st_ino == os.lstat(work / "t").st_ino
    assert result(k(tree, "ln", "-sf", "t", "h", cwd=work)) == (0, "", "")
    assert os.readlink(work / "h") == "t" and (work / "t").read_bytes() == b"only copy"
    # A symbolic link made over the file it names would leave only a link
    # to itself; GNU ln refuses the same way.
    (work / "dir").mkdir()
    for target, name, shown in (("t", "t", "t"), ("t", ".", "./t"), ("../t", "../t", "../t")):
        cwd = work / "dir" if target.startswith("..") else work
        assert result(k(tree, "ln", "-sf", target, name, cwd=cwd)) == \
            (1, "", f"ln: '{target}' and '{shown}' are the same file\n")
        assert (work / "t").read_bytes() == b"only copy" and not (work / "t").is_symlink()


def test_ln_b_with_an_empty_suffix_still_keeps_a_backup(tree, work):
    # The backup name must differ from the link's: an empty suffix would
    # "back up" the file onto itself and then remove it. GNU ln takes ~.
    write(work / "l", b"only copy")
    assert result(k(tree, "ln", "-sb", "-S", "", "t", "l", cwd=work)) == (0, "", "")
    assert os.readlink(work / "l") == "t"
    assert (work / "l~").read_bytes() == b"only copy"


# ---------------------------------------------------------------- chmod

@pytest.mark.parametrize("start,args,mode", [
    (0o644, ["755"], 0o755),
    (0o644, ["-w"], 0o444),          # taken as a mode, not an option
    (0o666, ["-w"], 0o466),          # the umask (022) limits a who-less mode
    (0o644, ["+x"], 0o755),
    (0o644, ["u+x,g-r"], 0o704),
    (0o755, ["a-x"], 0o644),
    (0o644, ["u+s,+t"], 0o5644),
    (0o644, ["o+t"], 0o644),         # t is no bit of the others' class
    (0o750, ["go=u"], 0o777),
    (0o644, ["a+X"], 0o644),
    (0o644, ["--", "600"], 0o600),
    (0o644, ["-R", "=r"], 0o444),
])
def test_chmod_modes(tree, work, start, args, mode):
    f = write(work / "f")
    os.chmod(f, start)
    assert result(k(tree, "chmod", *args, "f", cwd=work)) == (0, "", "")
    assert mode_of(f) == mode


def test_chmod_tree_links_and_failures(tree, work):
    write(work / "d/sub/f")
    write(work / "outside")
    os.chmod(work / "outside", 0o600)
    os.symlink("../outside", work / "d/link")
    os.symlink("outside", work / "toplink")
    assert result(k(tree, "chmod", "-R", "a+X,o-r", "d", cwd=work)) == (0, "", "")
    assert [mode_of(work / p) for p in ("d", "d/sub", "d/sub/f")] == [0o751, 0o751, 0o640]
    assert mode_of(work / "outside") == 0o600  # a link in the tree is skipped
    assert result(k(tree, "chmod", "644", "toplink", cwd=work)) == (0, "", "")
    assert mode_of(work / "outside") == 0o644  # a link on the command line is followed
    assert result(k(tree, "chmod", "600", "missing", "outside", cwd=work)) == \
        (1, "", "chmod: missing: No such file or directory\n")
    assert mode_of(work / "outside") == 0o600
    assert result(k(tree, "chmod", "u+q", "outside", cwd=work)) == \
        (1, "", "chmod: invalid mode: u+q\n")
    for args in (["755"], [], ["-x"]):
        r = k(tree, "chmod", *args, cwd=work)
        assert (r.returncode, r.stderr) == (1, usage_of(tree, "chmod"))


def test_chmod_not_owner(tree, work):
    write(work / "d/f")
    r = k(tree, "chmod", "-R", "777", "d", cwd=work, user=True)
    # The directory's failure is reported by the change and again by the walk.
    assert result(r) == (1, "", "chmod: d: Operation not permitted\n" * 2)


# ---------------------------------------------------------------- chown

def owner(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid


def test_chown(tree, work):
    write(work / "f")
    os.symlink("f", work / "l")
    assert result(k(tree, "chown", "12", "f", cwd=work)) == (0, "", "")
    assert owner(work / "f") == (12, 0)
    assert result(k(tree, "chown", "13:14", "l", cwd=work)) == (0, "", "")
    assert owner(work / "f") == (13, 14) and owner(work / "l") == (0, 0)
    assert result(k(tree, "chown", "-h", "15.16", "l", cwd=work)) == (0, "", "")
    assert owner(work / "f") == (13, 14) and owner(work / "l") == (15, 16)
    # A group alone leaves the owner; through a link, the target's owner.
    assert result(k(tree, "chown", ":17", "l", cwd=work)) == (0, "", "")
    assert owner(work / "f") == (13, 17)
    assert result(k(tree, "chown", "18", "l", cwd=work)) == (0, "", "")
    assert owner(work / "f") == (18, 17)
    assert result(k(tree, "chown", "root:", "f", cwd=work)) == (0, "", "")
    assert owner(work / "f") == (0, 0)
    assert result(k(tree, "chown", "nobody:nogroup", "f", "missing", cwd=work)) == \
        (1, "", "chown: missing: No such file or directory\n")
    assert owner(work / "f") == (65534, 65534)
    assert result(k(tree, "chown", "no-such-user-kx", "f", cwd=work)) == \
        (1, "", "chown: unknown user name: no-such-user-kx\n")
    for args in (["-L", "1", "f"], ["1"], ["-H", "1", "f"]):
        r = k(tree, "chown", *args, cwd=work)
        assert r.returncode == 1 and r.stderr.endswith(usage_of(tree, "chown"))


def test_chown_recursive_never_follows_links_in_the_tree(tree, work):
    write(work / "home/user/file")
    write(work / "secret")
    os.symlink(work / "secret", work / "home/user/planted")
    os.symlink("user", work / "home/toplink")
    assert result(k(tree, "chown", "-R", "1000:1000", "home/user", cwd=work)) == (0, "", "")
    assert owner(work / "secret") == (0, 0)
    assert [owner(work / p) for p in ("home/user", "home/user/file", "home/user/planted")] == \
        [(1000, 1000)] * 3
    # The same as GNU chown -R.
    write(work / "g/home/file")
    write(work / "g/secret")
    os.symlink("../secret", work / "g/home/planted")
    subprocess.run(["chown", "-R", "1000:1000", work / "g/home"], check=True)
    assert owner(work / "g/secret") == (0, 0) and owner(work / "g/home/planted") == (1000, 1000)
    # A link named on the command line is still followed (without -h).
    assert result(k(tree, "chown", "-R", "7", "home/toplink", cwd=work)) == (0, "", "")
    assert owner(work / "home/user") == (7, 1000)
    assert owner(work / "home/user/file") == (1000, 1000)


# ---------------------------------------------------------------- cp

def test_cp_files_and_prompts(tree, work):
    write(work / "a", b"new")
    write(work / "b", b"old")
    os.link(work / "b", work / "b.old")  # keeps the old inode from reuse
    inode = os.lstat(work / "b").st_ino
    # Without -f an existing file is asked about; end of input is no.
    assert result(k(tree, "cp", "a", "b", cwd=work, input=b"")) == (0, "", "cp: overwrite 'b'? ")
    assert (work / "b").read_bytes() == b"old"
    assert result(k(tree, "cp", "a", "b", cwd=work, input=b"  yes\n")) == (0, "", "cp: overwrite 'b'? ")
    assert (work / "b").read_bytes() == b"new" and os.lstat(work / "b").st_ino != inode
    # -f writes into the existing file (same inode); -i -f still asks.
    write(work / "a", b"newer")
    inode = os.lstat(work / "b").st_ino
    assert result(k(tree, "cp", "-f", "a", "b", cwd=work)) == (0, "", "")
    assert (work / "b").read_bytes() == b"newer" and os.lstat(work / "b").st_ino == inode
    assert result(k(tree, "cp", "-i", "-f", "a", "b", cwd=work, input=b"n\n")) == \
        (0, "", "cp: overwrite 'b'? ")
    # -f -i: -f is given, so there is no question from the -f side either.
    assert result(k(tree, "cp", "-f", "-i", "a", "b", cwd=work, input=b"n\n")) == \
        (0, "", "cp: overwrite 'b'? ")
    assert result(k(tree, "cp", "a", "c", cwd=work)) == (0, "", "")
    assert (work / "c").read_bytes() == b"newer"
    assert result(k(tree, "cp", "a", "a", cwd=work)) == (1, "", "cp: 'a' and 'a' are the same file\n")
    assert result(k(tree, "cp", "missing", "x", cwd=work)) == \
        (1, "", "cp: cannot stat 'missing': No such file or directory\n")
    for args in (["a"], ["-l", "-s", "a", "b"], ["-ls", "a", "b"], ["-x", "a", "b"]):
        r = k(tree, "cp", *args, cwd=work)
        assert r.returncode == 1 and r.stderr.endswith(usage_of(tree, "cp"))


def test_cp_into_a_missing_directory_is_a_failure(tree, work):
    write(work / "a")
    # No question about a file that cannot be there, and no success.
    for flags in ([], ["-f"], ["-R"]):
        assert result(k(tree, "cp", *flags, "a", "nodir/b", cwd=work, input=b"n\n")) == \
            (1, "", "cp: can't open 'nodir/b': No such file or directory\n")
    for flags in (["-s"], ["-l"]):
        assert result(k(tree, "cp", *flags, "a", "nodir/b", cwd=work, input=b"n\n")) == \
            (1, "", "cp: cannot create link 'nodir/b': No such file or directory\n")


def test_cp_link_onto_its_own_target(tree, work):
    write(work / "file", b"only copy")
    os.symlink("file", work / "link")
    for flags in (["-d", "-f"], ["-a", "-f"], ["-d"], ["-d", "-l", "-f"], ["-P", "-s", "-f"]):
        assert result(k(tree, "cp", *flags, "link", "file", cwd=work, input=b"y\n")) == \
            (1, "", "cp: 'link' and 'file' are the same file\n")
        assert (work / "file").read_bytes() == b"only copy" and not (work / "file").is_symlink()


def test_cp_directories(tree, work):
    write(work / "dir/f", b"1")
    write(work / "dir/sub/g", b"2")
    (work / "existing").mkdir()
    assert result(k(tree, "cp", "dir", "newdir", cwd=work)) == \
        (1, "", "cp: omitting directory 'dir'\n")
    assert result(k(tree, "cp", "-R", "dir", "newdir", cwd=work)) == (0, "", "")
    assert (work / "newdir/sub/g").read_bytes() == b"2"
    assert result(k(tree, "cp", "-r", "dir/", "existing", cwd=work)) == (0, "", "")
    assert (work / "existing/dir/f").read_bytes() == b"1"
    write(work / "plain")
    assert result(k(tree, "cp", "-R", "dir", "plain", "existing/dir", cwd=work)) == (0, "", "")
    assert (work / "existing/dir/dir/sub/g").exists() and (work / "existing/dir/plain").exists()
    # Several sources into a file: each fails.
    assert result(k(tree, "cp", "plain", "dir/f", "plain2", cwd=work)) == (
        1, "", "cp: can't open 'plain2/plain': No such file or directory\n"
               "cp: can't open 'plain2/f': No such file or directory\n")
    write(work / "dir2/dir", b"a file where a directory goes")
    assert result(k(tree, "cp", "-R", "dir", "dir2", cwd=work)) == \
        (1, "", "cp: target 'dir2/dir' is not a directory\n")


def test_cp_into_itself(tree, work):
    write(work / "d/f")
    write(work / "d/x/y")
    r = k(tree, "cp", "-R", "d", "d/sub", cwd=work)
    assert result(r) == (1, "", "cp: recursion detected, omitting directory 'd/sub'\n")
    assert sorted(os.listdir(work / "d/sub")) == ["f", "x"]
    assert not (work / "d/sub/sub").exists()


def test_cp_links_and_specials(tree, work):
    write(work / "t", b"target")
    os.symlink("t", work / "link")
    os.mkfifo(work / "fifo")
    os.mknod(work / "null", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    # Followed by default; kept with -d, -P, -R, -a.
    assert result(k(tree, "cp", "link", "c1", cwd=work)) == (0, "", "")
    assert not (work / "c1").is_symlink() and (work / "c1").read_bytes() == b"target"
    for i, flag in enumerate(["-d", "-P", "-R", "-a", "-r"]):
        assert result(k(tree, "cp", flag, "link", f"l{i}", cwd=work)) == (0, "", "")
        assert os.readlink(work / f"l{i}") == "t"
    # -R recreates nodes and never reads them; without it they are read.
    assert result(k(tree, "cp", "-R", "fifo", "null", "t", "link", "sub", cwd=work)) == \
        (1, "", "cp: cannot create 'sub/fifo': No such file or directory\n"
                "cp: cannot create 'sub/null': No such file or directory\n"
                "cp: can't open 'sub/t': No such file or directory\n"
                "cp: cannot create symlink 'sub/link': No such file or directory\n")
    (work / "sub").mkdir()
    assert result(k(tree, "cp", "-R", "fifo", "null", "sub", cwd=work)) == (0, "", "")
    assert stat.S_ISFIFO(os.lstat(work / "sub/fifo").st_mode)
    st = os.lstat(work / "sub/null")
    assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 3)
    assert result(k(tree, "cp", "null", "fromnull", cwd=work)) == (0, "", "")
    assert stat.S_ISREG(os.lstat(work / "fromnull").st_mode)
    # An existing node is asked about before it is replaced.
    assert result(k(tree, "cp", "-R", "fifo", "sub/null", cwd=work, input=b"y\n")) == \
        (0, "", "cp: overwrite 'sub/null'? ")
    assert stat.S_ISFIFO(os.lstat(work / "sub/null").st_mode)
    # A link onto an existing name with -R: asked, then replaced.
    assert result(k(tree, "cp", "-R", "link", "c1", cwd=work, input=b"y\n")) == \
        (0, "", "cp: overwrite 'c1'? ")
    assert os.readlink(work / "c1") == "t"
    os.symlink("loop", work / "loop")
    assert result(k(tree, "cp", "loop", "x", cwd=work)) == \
        (1, "", "cp: cannot stat 'loop': Too many levels of symbolic links\n")


def test_cp_hard_and_symbolic_links(tree, work):
    write(work / "d/f", b"1")
    write(work / "t", b"2")
    assert result(k(tree, "cp", "-l", "t", "h", cwd=work)) == (0, "", "")
    assert os.lstat(work / "h").st_ino == os.lstat(work / "t").st_ino
    assert result(k(tree, "cp", "-s", "t", "s", cwd=work)) == (0, "", "")
    assert os.readlink(work / "s") == "t"
    # -R -l: directories are made, files are linked.
    assert result(k(tree, "cp", "-R", "-l", "d", "e", cwd=work)) == (0, "", "")
    assert os.lstat(work / "e/f").st_ino == os.lstat(work / "d/f").st_ino
    # A dangling link source is still linked.
    assert result(k(tree, "cp", "-s", "nothing", "dangling", cwd=work)) == (0, "", "")
    assert os.readlink(work / "dangling") == "nothing"
    assert result(k(tree, "cp", "-l", "t", "s", cwd=work, input=b"n\n")) == \
        (0, "", "cp: overwrite 's'? ")
    assert os.readlink(work / "s") == "t"
    assert result(k(tree, "cp", "-f", "-l", "t", "s", cwd=work)) == (0, "", "")
    assert os.lstat(work / "s").st_ino == os.lstat(work / "t").st_ino


def test_cp_preserve(tree, work):
    f = write(work / "f", b"data")
    os.chown(f, 1234, 4321)
    os.chmod(f, 0o4751)
    os.utime(f, ns=(1000000123456789, 1200000987654321))
    assert result(k(tree, "cp", "-p", "f", "g", cwd=work)) == (0, "", "")
    st = os.lstat(work / "g")
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, st.st_atime_ns, st.st_mtime_ns) == \
        (0o4751, 1234, 4321, 1000000123456789, 1200000987654321)
    # Without -p: the source's mode under the umask, our owner, and no
    # set-id bits (they were the source owner's to give).
    assert result(k(tree, "cp", "f", "h", cwd=work)) == (0, "", "")
    st = os.lstat(work / "h")
    assert (stat.S_IMODE(st.st_mode), st.st_uid) == (0o751, 0)
    os.mkfifo(work / "fifo", 0o600)
    os.chmod(work / "fifo", 0o6640)
    assert result(k(tree, "cp", "-R", "fifo", "fifo2", cwd=work)) == (0, "", "")
    assert mode_of(work / "fifo2") == 0o640


def test_cp_preserve_fails_as_ordinary_user(tree, work):
    d = work / "u"
    d.mkdir()
    os.chown(d, 65534, 65534)
    f = write(work / "f", b"data")
    os.chmod(f, 0o6755)
    r = k(tree, "cp", "-p", "f", "u/g", cwd=work, user=True)
    # The copy is there, without the set-id bits, and the failure is one.
    assert result(r) == (1, "", "cp: cannot preserve ownership of 'u/g': Operation not permitted\n")
    assert mode_of(d / "g") == 0o755 and (d / "g").read_bytes() == b"data"


def test_cp_unreadable_entries(tree, work):
    write(work / "src/ok", b"1")
    write(work / "src/locked", b"2")
    write(work / "src/closed/f")
    os.chmod(work / "src/locked", 0)
    os.chmod(work / "src/closed", 0)
    subprocess.run(["chown", "-R", "65534", work / "src"], check=True)
    d = work / "dst"
    d.mkdir()
    os.chown(d, 65534, 65534)
    r = k(tree, "cp", "-R", "src", "dst", cwd=work, user=True)
    assert r.returncode == 1
    assert sorted(r.stderr.decode().splitlines()) == ["cp: can't open 'src/locked': Permission denied"]
    assert (d / "src/ok").read_bytes() == b"1" and (d / "src/closed").is_dir()
    # The copy of a directory that could not be read keeps the mode it was
    # made with, which lets its owner in to mend or remove it; the source's
    # mode would shut everybody out. With -p the source's mode is asked for.
    assert mode_of(d / "src/closed") == 0o700
    assert result(k(tree, "rm", "-r", "dst/src/closed", cwd=work, user=True)) == (0, "", "")
    assert k(tree, "cp", "-Rp", "src/closed", "dst/p", cwd=work, user=True).returncode == 1
    assert mode_of(d / "p") == 0
    # A symbolic link that cannot be read is a failure, not a copy.
    r = k(tree, "cp", "-d", "/proc/1/cwd", "dst/cwd", cwd=work, user=True)
    assert result(r) == (1, "", "cp: /proc/1/cwd: cannot read link (not a symlink?)\n")


def test_cp_big_file(tree, work):
    data = random.Random(7).randbytes(5 * 1024 * 1024 + 3)
    write(work / "big", data)
    write(work / "sparse", b"")
    os.truncate(work / "sparse", 1 << 24)
    assert result(k(tree, "cp", "big", "sparse", "/proc/self/status", work / "out", cwd=work)) == \
        (1, "", f"cp: can't open '{work}/out/big': No such file or directory\n"
                f"cp: can't open '{work}/out/sparse': No such file or directory\n"
                f"cp: can't open '{work}/out/status': No such file or directory\n")
    (work / "out").mkdir()
    assert result(k(tree, "cp", "big", "sparse", "/proc/self/status", "out", cwd=work)) == (0, "", "")
    assert (work / "out/big").read_bytes() == data
    assert (work / "out/sparse").read_bytes() == bytes(1 << 24)
    assert b"Name:" in (work / "out/status").read_bytes()


# ---------------------------------------------------------------- mv

def test_mv_same_file_system(tree, work):
    write(work / "a", b"a")
    write(work / "b", b"b")
    (work / "dir").mkdir()
    assert result(k(tree, "mv", "a", "b", cwd=work, input=b"")) == (0, "", "mv: overwrite 'b'? ")
    assert (work / "a").exists()
    assert result(k(tree, "mv", "a", "b", cwd=work, input=b"y\n")) == (0, "", "mv: overwrite 'b'? ")
    assert (work / "b").read_bytes() == b"a" and not (work / "a").exists()
    write(work / "a", b"again")
    assert result(k(tree, "mv", "-f", "a", "b", cwd=work)) == (0, "", "")
    assert (work / "b").read_bytes() == b"again"
    write(work / "c")
    assert result(k(tree, "mv", "b", "c", "missing", "dir", cwd=work)) == \
        (1, "", "mv: cannot rename 'missing': No such file or directory\n")
    assert sorted(os.listdir(work / "dir")) == ["b", "c"]
    write(work / "file")
    assert result(k(tree, "mv", "-f", "dir", "file", cwd=work)) == \
        (1, "", "mv: cannot rename 'dir': Not a directory\n")
    write(work / "x")
    assert result(k(tree, "mv", "-f", "-i", "x", "file", cwd=work, input=b"n\n")) == \
        (0, "", "mv: overwrite 'file'? ")
    assert result(k(tree, "mv", "-i", "-f", "x", "file", cwd=work)) == (0, "", "")
    assert not (work / "x").exists()
    for args in (["x"], ["-q", "x", "y"], []):
        r = k(tree, "mv", *args, cwd=work)
        assert r.returncode == 1 and r.stderr.endswith(usage_of(tree, "mv"))


def test_mv_question_cannot_be_written(tree, work):
    write(work / "a")
    write(work / "b", b"keep")
    with open("/dev/full", "wb") as full:
        r = subprocess.run([tree.kaltrop, "mv", "a", "b"], cwd=work, input=b"y\n", stderr=full)
    assert r.returncode == 1 and (work / "b").read_bytes() == b"keep"


# The sandbox's /tmp is a private tmpfs: /tmp/other is a second file system.
TWO_FS = "mkdir -p /tmp/src /tmp/other; mount -t tmpfs other /tmp/other; cd /tmp/src\n"


def test_mv_across_file_systems(tree):
    script = TWO_FS + r"""
    echo data > f; chmod 640 f; chown 12:34 f; touch -d @1000000000.5 f
    mkdir -p d/sub; echo x > d/sub/g; ln -s ../f d/link; mkfifo d/fifo; touch -d @900000000 d
    $K mv f d /tmp/other; echo "status $?"
    ls -A; cd /tmp/other
    stat -c '%n %a %u:%g %.1Y %F' f d d/fifo; readlink d/link
    cat f d/sub/g
    """
    r = in_sandbox(tree, script)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode() == (
        "status 0\n"
        "f 640 12:34 1000000000.5 regular file\n"
        "d 755 0:0 900000000.0 directory\n"
        "d/fifo 644 0:0 " + r.stdout.decode().split("d/fifo 644 0:0 ")[1].split("\n")[0] + "\n"
        "../f\n"
        "data\nx\n")


@pytest.mark.parametrize("setup,args,err", [
    ("mkdir d; touch /tmp/other/d", "-f d /tmp/other/d",
     "mv: cannot overwrite non-directory with directory\n"),
    ("touch f; mkdir /tmp/other/f", "-f f /tmp/other",
     "mv: cannot overwrite directory with non-directory\n"),
    ("mkdir d; mkdir /tmp/other/d", "-f d /tmp/other",
     "mv: cannot remove '/tmp/other/d': Is a directory\n"),
])
def test_mv_across_file_systems_refusals(tree, setup, args, err):
    r = in_sandbox(tree, TWO_FS + setup + f"\n$K mv {args} || echo status $?\n")
    assert (r.stdout, r.stderr.decode()) == (b"status 1\n", err)


def test_mv_across_file_systems_keeps_the_source_on_failure(tree):
    # A full disk (a short write), no inodes left, a link that cannot be
    # made: the copy fails, the partial target stays, the source is kept.
    script = r"""
    mkdir -p /tmp/src /tmp/small /tmp/few; cd /tmp/src
    mount -t tmpfs -o size=1m small /tmp/small
    mount -t tmpfs -o nr_inodes=4 few /tmp/few
    head -c 3000000 /dev/urandom > big; sum0=$(md5sum < big)
    $K mv big /tmp/small/big || echo "status $?"
    [ "$(md5sum < big)" = "$sum0" ] && echo "source kept"
    [ -f /tmp/small/big ] && echo "partial target stays"
    mkdir tree; for i in 1 2 3 4 5 6; do echo $i > tree/f$i; done; ln -s f1 tree/l
    $K mv tree /tmp/few/ 2>err || echo "status $?"
    ls tree | tr '\n' ' '; echo; sort -u err | sed 's/f[0-9]/fN/; s/tree.l/tree.fN/' | sort -u
    $K cp -R big /tmp/small/big2 || echo "cp status $?"
    """
    r = in_sandbox(tree, script)
    out = r.stdout.decode()
    assert r.stderr.decode() == (
        "mv: write error: No space left on device\n"
        "cp: write error: No space left on device\n")
    assert out.startswith("status 1\nsource kept\npartial target stays\nstatus 1\n"
                          "f1 f2 f3 f4 f5 f6 l \n")
    assert "No space left on device" in out and out.endswith("cp status 1\n")


def test_mv_from_a_read_only_file_system(tree):
    script = r"""
    mkdir -p /tmp/ro /tmp/other; echo keep > /tmp/ro/f; mount --bind /tmp/ro /tmp/ro
    mount -o remount,bind,ro /tmp/ro; mount -t tmpfs other /tmp/other
    $K mv /tmp/ro/f /tmp/other/f || echo "status $?"
    cat /tmp/ro/f /tmp/other/f
    $K cp /tmp/other/f /tmp/ro/g || echo "status $?"
    """
    r = in_sandbox(tree, script)
    assert r.stdout == b"status 1\nkeep\nkeep\nstatus 1\n"
    assert r.stderr == (b"mv: cannot remove '/tmp/ro/f': Read-only file system\n"
                        b"cp: can't open '/tmp/ro/g': Read-only file system\n")


def test_mv_unreadable_link_across_file_systems(tree):
    # The copy of a directory with an entry that cannot be read fails, and
    # the source stays whole.
    script = TWO_FS + r"""
    mkdir -p d/locked; echo 1 > d/a; echo 2 > d/locked/f; chmod 0 d/locked
    chown -R nobody d; chown nobody /tmp/src /tmp/other
    setpriv --reuid=65534 --regid=65534 --clear-groups $K mv d /tmp/other/d || echo "status $?"
    find d | sort
    """
    r = in_sandbox(tree, script)
    assert r.stdout == b"status 1\nd\nd/a\nd/locked\nd/locked/f\n"


# ---------------------------------------------------------------- deep trees and loops

DEPTH = 3000


def make_deep(top, depth=DEPTH):
    fd = os.open(top, os.O_RDONLY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            sub = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = sub
    finally:
        os.close(fd)


@pytest.mark.parametrize("applet,args", [
    ("cp", ["-R", "deep", "copy"]),
    ("rm", ["-rf", "deep"]),
    ("chmod", ["-R", "700", "deep"]),
    ("chown", ["-R", "1", "deep"]),
])
def test_very_deep_trees_end_cleanly(tree, work, applet, args):
    (work / "deep").mkdir()
    make_deep(work / "deep")
    r = k(tree, applet, *args, cwd=work)
    assert r.returncode == 1 and r.stdout == b""
    lines = r.stderr.decode().splitlines()
    assert lines and all(line.startswith(applet + ": ") for line in lines)
    assert "File name too long" in lines[0]


def test_mv_deep_tree_across_file_systems(tree):
    script = TWO_FS + r"""
    /usr/bin/python3 -c '
import os
fd = os.open(".", os.O_RDONLY)
for _ in range(3000):
    os.mkdir("d", dir_fd=fd); n = os.open("d", os.O_RDONLY, dir_fd=fd); os.close(fd); fd = n
'
    $K mv d /tmp/other/d 2>err || echo "status $?"
    [ -d d/d/d/d ] && echo "source kept"; grep -c 'File name too long' err >/dev/null && echo named
    """
    r = in_sandbox(tree, script)
    assert r.stdout == b"status 1\nsource kept\nnamed\n"


def test_loops_in_trees(tree, work):
    write(work / "d/f")
    os.symlink("..", work / "d/up")
    os.symlink(".", work / "d/here")
    # Links are copied as links under -R; -L does not change that.
    for flags in (["-R"], ["-R", "-L"], ["-a", "-H"]):
        out = work / ("c" + "".join(flags))
        assert result(k(tree, "cp", *flags, "d", out, cwd=work)) == (0, "", "")
        assert os.readlink(out / "up") == ".." and os.readlink(out / "here") == "."
    assert result(k(tree, "chmod", "-R", "700", "d", cwd=work)) == (0, "", "")
    assert result(k(tree, "chown", "-R", "5", "d", cwd=work)) == (0, "", "")
    # ls -L follows links one step at a time: no loop to go round.
    os.symlink("self", work / "d/self")
    r = ls(tree, "-L", "d", cwd=work)
    assert r.returncode == 1 and r.stderr == b"ls: d/self: Too many levels of symbolic links\n"
    assert sorted(r.stdout.decode().split()) == ["f", "here", "up"]
    assert result(k(tree, "rm", "-r", "d", cwd=work)) == (0, "", "")


def test_bind_mount_loop_is_not_copied_forever(tree):
    script = r"""
    mkdir -p /tmp/t/d/m; echo x > /tmp/t/d/f; mount --bind /tmp/t/d /tmp/t/d/m; cd /tmp/t
    $K cp -R d copy || echo "status $?"
    find copy | sort
    """
    r = in_sandbox(tree, script)
    assert r.stdout == b"status 1\ncopy\ncopy/f\n"
    assert r.stderr == b"cp: recursion detected, omitting directory 'd/m'\n"


# ---------------------------------------------------------------- against GNU coreutils

def random_tree(top, seed):
    rng = random.Random(seed)
    top.mkdir()
    dirs = [top]
    files = []
    for i in range(60):
        parent = rng.choice(dirs)
        kind = rng.choices(["dir", "file", "link", "hard", "fifo", "dev", "empty"],
                           [3, 6, 2, 1, 1, 1, 1])[0]
        path = parent / f"n{i}"
        if kind == "dir":
            path.mkdir()
            dirs.append(path)
        elif kind in ("file", "empty"):
            path.write_bytes(rng.randbytes(rng.choice([1, 100, 5000, 200000])) if kind == "file" else b"")
            files.append(path)
        elif kind == "link":
            os.symlink(rng.choice(["n0", "../n1", "/nowhere", "n" + str(rng.randrange(i + 1))]), path)
        elif kind == "hard" and files:
            os.link(rng.choice(files), path)
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "dev":
            os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(rng.randrange(256), rng.randrange(256)))
        if not path.is_symlink() and path.exists():
            # Directories keep a set-group-id bit when copied; GNU drops it.
            # A plain copy of a file drops the sticky bit in GNU; ours keeps it.
            modes = [0o644, 0o600, 0o755, 0o711] + ([0o1777] if kind == "dir" else [0o4755, 0o2750])
            os.chmod(path, rng.choice(modes) | (0o700 if kind == "dir" else 0))
            os.chown(path, rng.randrange(3) * 1000, rng.randrange(3) * 100, follow_symlinks=False)
            os.utime(path, ns=(rng.randrange(10 ** 18), rng.randrange(10 ** 18)), follow_symlinks=False)
        elif path.is_symlink():
            os.chown(path, rng.randrange(3) * 1000, rng.randrange(3) * 100, follow_symlinks=False)
    for d in reversed(dirs):
        os.utime(d, ns=(rng.randrange(10 ** 18), rng.randrange(10 ** 18)))


def describe(top, times):
    """Every entry of a tree: type, mode, owner, content or target or
    device, times where wanted. Hard-link structure is left out: neither
    side is asked to keep it."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, top)
            entry = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode)]
            if stat.S_ISLNK(st.st_mode):
                entry += [os.readlink(p), st.st_uid, st.st_gid]
            else:
                entry += [st.st_uid, st.st_gid]
                if times:
                    entry.append(st.st_mtime_ns)
                if stat.S_ISREG(st.st_mode):
                    entry.append(open(p, "rb").read())
                elif stat.S_ISCHR(st.st_mode):
                    entry.append(st.st_rdev)
            out[rel] = entry
    return out


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("ours,gnu,times", [
    (["-a"], ["-dR", "--preserve=mode,ownership,timestamps"], True),
    (["-R"], ["-R"], False),
    (["-Rp"], ["-R", "--preserve=mode,ownership,timestamps"], True),
])
def test_cp_trees_like_coreutils(tree, work, seed, ours, gnu, times):
    random_tree(work / "src", seed)
    assert result(k(tree, "cp", *ours, "src", "mine", cwd=work)) == (0, "", "")
    subprocess.run(["cp", *gnu, "src", "theirs"], cwd=work, check=True)
    assert describe(work / "mine", times) == describe(work / "theirs", times)
    if times:
        assert describe(work / "mine", times) == describe(work / "src", times)


def test_mv_trees_like_coreutils(tree):
    script = TWO_FS + r"""
    /usr/bin/python3 -c "import sys; sys.path.insert(0, '$TESTS'); import test_fileutils as t, pathlib; \
t.random_tree(pathlib.Path('a'), 9); t.random_tree(pathlib.Path('b'), 9)"
    $K mv a /tmp/other/a; mv b /tmp/other/b
    /usr/bin/python3 -c "import sys; sys.path.insert(0, '$TESTS'); import test_fileutils as t; \
print(t.describe('/tmp/other/a', True) == t.describe('/tmp/other/b', True))"
    ls
    """
    r = run_in_sandbox(["/bin/bash", "-euc", script], timeout=120,
                       env={"K": str(tree.kaltrop), "TESTS": str(pathlib.Path(__file__).parent)})
    assert (r.stdout, r.stderr) == (b"True\n", b"")


# ---------------------------------------------------------------- ls

def ls(tree, *args, cwd=None, user=None):
    return k(tree, "ls", *args, cwd=cwd, user=user)


def ls_tty(tree, *args, cwd=None):
    """ls with its standard output on a terminal (raw, so no CR is added)."""
    import tty
    master, slave = pty.openpty()
    tty.setraw(slave)
    try:
        p = subprocess.Popen([tree.kaltrop, "ls", *args], stdout=slave, stderr=subprocess.PIPE,
                             cwd=cwd)
        os.close(slave)
        out = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        err = p.stderr.read()
        p.wait(timeout=30)
    finally:
        os.close(master)
    return p.returncode, out.decode(), err.decode()


def dir_order(path):
    """Entries as the directory gives them (Python reads them in that order)."""
    return os.listdir(path)


def columns_model(names, *, prefix_width=0, prefixes=None, rows_first=False):
    """The column layout: width = longest name + 2 (+ the ino and blocks
    fields), 80 // width columns, filled down the columns (or along the
    rows), the gap before a field made up from where the last one started."""
    prefixes = prefixes or [""] * len(names)
    n = len(names)
    if not n:
        return ""
    width = max(len(x) for x in names) + 2 + prefix_width
    cols = 80 // width
    rows = n // cols + (1 if n % cols else 0) if cols > 1 else n
    cols = max(cols, 1) if cols > 1 else 1
    out = ""
    for row in range(rows):
        line, column, tab = "", 0, 0
        for col in range(cols):
            i = row * cols + col if rows_first else col * rows + row
            if i >= n:
                continue
            if column:
                pad = abs(tab - column)
                line += " " * pad
                column += pad
            tab = column + width
            text = prefixes[i] + names[i]
            line += text
            column += len(text)
        out += line + "\n"
    return out


def long_line(path, name, numeric_twice=False, ids=True):
    st = os.lstat(path)
    mode = stat.filemode(st.st_mode)
    line = f"{mode:<10} {st.st_nlink:>4} "
    if ids:
        line += f"{st.st_uid:<8} {st.st_gid:<8}" * (2 if numeric_twice else 1)
    if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
        line += f"{os.major(st.st_rdev):>4}, {os.minor(st.st_rdev):>3} "
    else:
        line += f"{st.st_size:>9} "
    line += name
    if stat.S_ISLNK(st.st_mode):
        line += " -> " + os.readlink(path)
    return line + "\n"


@pytest.fixture
def listing(work):
    d = work / "l"
    d.mkdir()
    for name in ["a", "bb", "ccc", ".hidden", "dddd", "e" * 11, "f"]:
        write(d / name, b"x" * len(name))
    (d / "sub").mkdir()
    os.symlink("a", d / "link")
    os.mkfifo(d / "fifo")
    os.mknod(d / "tty", 0o620 | stat.S_IFCHR, os.makedev(4, 64))
    os.mknod(d / "disk", 0o660 | stat.S_IFBLK, os.makedev(8, 1))
    os.chmod(d / "tty", 0o620)
    os.chmod(d / "disk", 0o660)
    os.chown(d / "f", 1000, 65534)
    return d


def test_ls_order_and_styles(tree, listing):
    names = [n for n in reversed(dir_order(listing)) if not n.startswith(".")]
    # To a pipe: one per line, in the reverse of the directory's order.
    assert result(ls(tree, cwd=listing)) == (0, "".join(n + "\n" for n in names), "")
    # To a terminal, and with -C: columns.
    assert ls_tty(tree, cwd=listing) == (0, columns_model(names), "")
    assert result(ls(tree, "-C", cwd=listing)) == (0, columns_model(names), "")
    assert result(ls(tree, "-C", "-x", cwd=listing)) == (0, columns_model(names, rows_first=True), "")
    assert result(ls(tree, "-1", cwd=listing)) == result(ls(tree, cwd=listing))
    # -n without -l changes nothing; -g and -k are ignored.
    for flags in (["-n"], ["-g"], ["-k"], ["-gk"]):
        assert result(ls(tree, *flags, cwd=listing)) == result(ls(tree, cwd=listing))
    hidden = [n for n in reversed(dir_order(listing))]
    assert result(ls(tree, "-A", cwd=listing)) == (0, "".join(n + "\n" for n in hidden), "")
    r = ls(tree, "-a", cwd=listing)
    all_names = [n for n in reversed(os.listdir(listing) + [".", ".."])]
    assert sorted(r.stdout.decode().split()) == sorted(all_names) and r.returncode == 0
    # -x clears what -a set (so no dot files), but not -A.
    assert result(ls(tree, "-a", "-x", cwd=listing)) == result(ls(tree, cwd=listing))
    assert result(ls(tree, "-A", "-x", cwd=listing)) == result(ls(tree, "-A", cwd=listing))


def test_ls_long(tree, listing):
    names = [n for n in reversed(dir_order(listing)) if not n.startswith(".")]
    expected = "".join(long_line(listing / n, n) for n in names)
    assert result(ls(tree, "-l", cwd=listing)) == (0, expected, "")
    # -ln: the id pair twice, once for each of its two bits.
    twice = "".join(long_line(listing / n, n, numeric_twice=True) for n in names)
    assert result(ls(tree, "-ln", cwd=listing)) == (0, twice, "")
    assert result(ls(tree, "-n", "-l", cwd=listing)) == (0, twice, "")
    # -1 wins over -l: the long fields without the id pair.
    no_ids = "".join(long_line(listing / n, n, ids=False) for n in names)
    assert result(ls(tree, "-l", "-1", cwd=listing)) == (0, no_ids, "")
    assert result(ls(tree, "-1l", cwd=listing)) == (0, no_ids, "")
    # -l wins over -C.
    assert result(ls(tree, "-C", "-l", cwd=listing)) == (0, expected, "")
    assert result(ls(tree, "-l", "f", "tty", "disk", cwd=listing)) == (0, (
        "brw-rw----    1 0        0          8,   1 disk\n"
        "crw--w----    1 0        0          4,  64 tty\n"
        "-rw-r--r--    1 1000     65534           1 f\n"), "")


def test_ls_inode_and_blocks(tree, listing):
    # Inode numbers wider than their 7 places push the next column out by
    # as much as they overran (the model's gap rule).
    names = [n for n in reversed(dir_order(listing)) if not n.startswith(".")]
    sts = {n: os.lstat(listing / n) for n in names}
    inos = [f"{sts[n].st_ino:>7} " for n in names]
    blocks = [f"{sts[n].st_blocks // 2:>4} " for n in names]
    assert result(ls(tree, "-i", cwd=listing)) == (0, "".join(p + n + "\n" for p, n in zip(inos, names)), "")
    assert result(ls(tree, "-is", "-C", cwd=listing)) == (0, columns_model(
        names, prefix_width=13, prefixes=[i + b for i, b in zip(inos, blocks)]), "")
    assert result(ls(tree, "-s", "-C", cwd=listing)) == (0, columns_model(
        names, prefix_width=5, prefixes=blocks), "")
    st = os.lstat(listing / "f")
    assert result(ls(tree, "-lis", "f", cwd=listing)) == (0, f"{st.st_ino:>7} {st.st_blocks // 2:>4} "
                                                         + long_line(listing / "f", "f"), "")


@pytest.mark.parametrize("seed", range(6))
def test_ls_column_layout(tree, work, seed):
    rng = random.Random(seed)
    count = rng.choice([1, 2, 5, 17, 40, 81])
    names = sorted({"".join(rng.choice("abcxyz_.-0") for _ in range(rng.choice([1, 3, 8, 20, 39, 79])))
                    .lstrip(".") or "n" for _ in range(count)})
    for name in names:
        write(work / name)
    order = list(reversed(dir_order(work)))
    assert result(ls(tree, "-C", cwd=work)) == (0, columns_model(order), "")
    assert result(ls(tree, "-Cx", cwd=work)) == (0, columns_model(order, rows_first=True), "")


def test_ls_operands(tree, listing):
    assert result(ls(tree, "bb", "a", cwd=listing)) == (0, "a\nbb\n", "")
    assert result(ls(tree, "missing", "a", cwd=listing)) == \
        (1, "a\n", "ls: missing: No such file or directory\n")
    write(listing / "sub/x")
    write(listing / "sub/y")
    sub = "".join(n + "\n" for n in reversed(dir_order(listing / "sub")))
    # Files first, then each directory with its header; a blank line between.
    assert result(ls(tree, "sub", "a", cwd=listing)) == (0, "a\n\nsub:\n" + sub, "")
    (listing / "empty").mkdir()
    assert result(ls(tree, "sub", "empty", cwd=listing)) == (0, "empty:\n\nsub:\n" + sub, "")
    assert result(ls(tree, "sub", cwd=listing)) == (0, sub, "")
    assert result(ls(tree, "-d", "sub", "a", cwd=listing)) == (0, "a\nsub\n", "")
    assert result(ls(tree, "-d", cwd=listing)) == (0, ".\n", "")
    assert result(ls(tree, "-ld", "sub", cwd=listing)) == (0, long_line(listing / "sub", "sub"), "")
    assert result(ls(tree, "sub/", cwd=listing / ".."))[0] == 1  # no sub here
    r = ls(tree, "l/sub", cwd=listing.parent)
    assert result(r) == (0, sub, "")


def test_ls_symlink_to_directory_operand(tree, listing):
    write(listing / "sub/inside")
    os.symlink("sub", listing / "dlink")
    # Followed in column style only, and always with -L.
    assert ls_tty(tree, "dlink", cwd=listing) == (0, "inside\n", "")
    assert result(ls(tree, "dlink", cwd=listing)) == (0, "dlink\n", "")
    assert result(ls(tree, "-1", "dlink", cwd=listing)) == (0, "dlink\n", "")
    assert result(ls(tree, "-l", "dlink", cwd=listing)) == \
        (0, long_line(listing / "dlink", "dlink"), "")
    assert result(ls(tree, "-L", "dlink", cwd=listing)) == (0, "inside\n", "")
    assert result(ls(tree, "-C", "dlink", cwd=listing)) == (0, "inside\n", "")
    # -L in the long form shows the target's status, and no arrow.
    st = os.stat(listing / "a")
    assert result(ls(tree, "-lL", "link", cwd=listing)) == \
        (0, f"-rw-r--r--    1 0        0       {st.st_size:>9} link\n", "")
    os.symlink("nowhere", listing / "dangling")
    assert result(ls(tree, "-L", "dangling", cwd=listing)) == \
        (1, "", "ls: dangling: No such file or directory\n")


def test_ls_unreadable(tree, work):
    d = work / "d"
    write(d / "x")
    (d / "closed").mkdir()
    os.chmod(d / "closed", 0)
    r = ls(tree, "d/closed", "d", cwd=work, user=True)
    entries = "".join(n + "\n" for n in reversed(dir_order(d)))
    assert result(r) == (1, "d:\n" + entries + "\nd/closed:\n",
                         "ls: can't open 'd/closed': Permission denied\n")
    # An entry that cannot be examined is reported and skipped.
    (work / "e").mkdir()
    write(work / "e/f")
    os.chmod(work / "e", 0o744)
    r = ls(tree, "e", cwd=work, user=True)
    assert result(r) == (1, "", "ls: e/f: Permission denied\n")


def test_ls_write_error_and_usage(tree, listing):
    with open("/dev/full", "wb") as full:
        r = subprocess.run([tree.kaltrop, "ls", "-l"], cwd=listing, stdout=full, stderr=subprocess.PIPE)
    assert (r.returncode, r.stderr) == (1, b"ls: write error: No space left on device\n")
    r = ls(tree, "-z", cwd=listing)
    assert r.returncode == 1 and r.stderr.endswith(usage_of(tree, "ls"))
    assert b"\tList entries by lines instead of by columns\n" in usage_of(tree, "ls")


def test_ls_wide_names(tree, work):
    # A name wider than the screen: one column.
    long_names = ["x" * 90, "y"]
    for n in long_names:
        write(work / n)
    order = list(reversed(dir_order(work)))
    assert result(ls(tree, "-C", cwd=work)) == (0, "".join(n + "\n" for n in order), "")


def test_mv_across_file_systems_keeps_a_source_whose_owner_cannot_be_kept(tree):
    # An ordinary user moves root's file out of a directory the user may
    # write: the copy would belong to the user, so the move fails and root's
    # file stays where it was.
    script = TWO_FS + r"""
    chmod 777 /tmp/src /tmp/other; echo root > owned; chmod 644 owned
    setpriv --reuid=65534 --regid=65534 --clear-groups $K mv owned /tmp/other/owned || echo "status $?"
    stat -c '%n %U' owned
    """
    r = in_sandbox(tree, script)
    assert r.stdout == b"status 1\nowned root\n"
    assert r.stderr == b"mv: cannot preserve ownership of '/tmp/other/owned': Operation not permitted\n"


def test_cp_creation_failures(tree, work):
    write(work / "d/f")
    assert result(k(tree, "cp", "-R", "d", "missing/copy", cwd=work)) == \
        (1, "", "cp: cannot create directory 'missing/copy': No such file or directory\n")
    # -f may replace a file it cannot write, but only where it may remove it.
    locked = work / "locked"
    locked.mkdir()
    write(locked / "x", b"old")
    os.chmod(locked / "x", 0o444)
    os.chmod(locked, 0o555)
    write(work / "new", b"new")
    os.chmod(work / "new", 0o644)
    assert result(k(tree, "cp", "-f", "new", "locked/x", cwd=work, user=True)) == \
        (1, "", "cp: cannot remove 'locked/x': Permission denied\n")
    assert (locked / "x").read_bytes() == b"old"
    os.chmod(locked, 0o777)
    assert result(k(tree, "cp", "-f", "new", "locked/x", cwd=work, user=True)) == (0, "", "")
    assert (locked / "x").read_bytes() == b"new" and os.lstat(locked / "x").st_uid == 65534
