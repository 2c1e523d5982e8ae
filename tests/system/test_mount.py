"""mount and umount, run in private mount namespaces made by tools/sandbox
(with an /etc overlay for the test's /etc/fstab and /etc/filesystems) over
tmpfs, bind mounts and small ext2 images on loop devices that the tests
attach and detach again themselves.

Nothing here mounts, unmounts or remounts a file system the test did not
make: the host's own file systems are visible in the sandbox, and a
remount of one of them would reach the host. Whatever unmounts
everything (umount -a) runs chrooted in a tmpfs of the test's own."""
import json
import os
import pathlib
import re
import subprocess

import pytest

from sandbox import run_in_sandbox

RUNNER = pathlib.Path(__file__).with_name("mount_steps.py")
STEPS = "/run/kxt"   # the test's tmp_path, as the sandbox shows it


def in_namespace(tmp_path, steps, **sandbox):
    """Runs the steps (see mount_steps.py) in one fresh sandbox; returns the
    result of each."""
    (tmp_path / "steps.json").write_text(json.dumps(steps))
    r = run_in_sandbox(["/usr/bin/python3", RUNNER, f"{STEPS}/steps.json"],
                       binds=[(tmp_path, STEPS), *sandbox.pop("binds", ())], etc_overlay=True,
                       **sandbox)
    assert r.returncode == 0, r.stderr.decode()
    # Only the steps that give something: commands and tables.
    return [result for result in json.loads(r.stdout) if result]


def k(tree, *args, **step):
    """A step running mount with `args`."""
    return {"run": [str(tree.kaltrop), "mount", *map(str, args)], **step}


def u(tree, *args, **step):
    """A step running umount with `args`."""
    return {"run": [str(tree.kaltrop), "umount", *map(str, args)], **step}


def outcome(result):
    return result["status"], result["err"]


def mounts_of(table):
    """(device, directory, type, options) of each line of /proc/mounts, the
    escapes decoded as the system library decodes them."""
    decode = lambda f: re.sub(r"\\(040|011|012|134|\\)",
                              lambda m: {"040": " ", "011": "\t", "012": "\n"}.get(m[1], "\\"), f)
    entries = []
    for line in table["mounts"].splitlines():
        fields = re.split(r"[ \t]+", line)
        entries.append(tuple(decode(f) for f in fields[:4]))
    return entries


def mount_at(table, directory):
    """The newest /proc/mounts entry on `directory`, or None."""
    found = [e for e in mounts_of(table) if e[1] == directory]
    return found[-1] if found else None


def mountinfo_at(table, directory):
    """The fields of the newest mountinfo line of `directory`: per-mount
    options and the optional (propagation) fields."""
    found = None
    for line in table["mountinfo"].splitlines():
        fields = line.split()
        if fields[4] == directory:
            sep = fields.index("-")
            found = {"options": fields[5].split(","), "optional": fields[6:sep],
                     "super": fields[sep + 3].split(",")}
    return found


# ---------------------------------------------------------------- images

def losetup(*args):
    return subprocess.run(["losetup", *args], capture_output=True, text=True, check=True).stdout


class Image:
    """A small ext2 image on a loop device of the test's own."""

    def __init__(self, path, readonly=False):
        self.path = path
        self.device = losetup("--find", "--show", *(["-r"] if readonly else []), path).strip()

    def detach(self):
        # Only the device attached here, and only while it still shows this image.
        back = losetup("-n", "-O", "BACK-FILE", self.device).strip()
        if os.path.realpath(back) == os.path.realpath(self.path):
            losetup("-d", self.device)


@pytest.fixture
def ext2_image(tmp_path):
    content = tmp_path / "content"
    content.mkdir()
    (content / "marker").write_text("ext2 image\n")
    path = tmp_path / "ext2.img"
    subprocess.run(["mkfs.ext2", "-q", "-F", "-d", content, path, "1024"], check=True,
                   capture_output=True)
    return path


@pytest.fixture
def loop(ext2_image):
    image = Image(ext2_image)
    try:
        yield image.device
    finally:
        image.detach()


@pytest.fixture
def loop_ro(ext2_image):
    image = Image(ext2_image, readonly=True)
    try:
        yield image.device
    finally:
        image.detach()


# ---------------------------------------------------------------- listing

LONG_DIR = "/tmp/" + "/".join(["d" * 200] * 15)


def test_mount_lists_the_mount_table(tree, tmp_path):
    # Names with blanks and backslashes, and a line longer than any fixed
    # buffer for one entry would hold, all come out whole.
    odd = ["/tmp/with space", "/tmp/back\\slash", LONG_DIR]
    steps = [{"mkdir": d} for d in odd]
    steps += [{"mount": ["kx src", d, "tmpfs", "size=64k,mode=711"]} for d in odd]
    steps += [{"table": True}, k(tree), k(tree, "-t", "tmpfs"), k(tree, "-t", "tmpf"),
              k(tree, "-t", "proc"), k(tree, "-n", "-v", "-f", "-s", "-i")]
    table, everything, tmpfs, prefix, proc, quiet = in_namespace(tmp_path, steps)
    entries = mounts_of(table)
    assert all(d in [e[1] for e in entries] for d in odd)
    line = lambda e: "%s on %s type %s (%s)\n" % e
    assert everything == {"status": 0, "out": "".join(map(line, entries)), "err": ""}
    assert tmpfs["out"] == "".join(line(e) for e in entries if e[2] == "tmpfs")
    assert (prefix["status"], prefix["out"]) == (0, "")
    assert proc["out"] == "".join(line(e) for e in entries if e[2] == "proc") != ""
    assert quiet == everything


def test_mount_usage(tree, tmp_path):
    usage, = in_namespace(tmp_path, [k(tree, "a", "b", "c")])
    assert usage["status"] == 1
    assert "\nUsage: mount [flags] DEVICE NODE" in usage["err"]


# ---------------------------------------------------------------- single mounts

def test_mount_tmpfs_with_options(tree, tmp_path):
    steps = [{"mkdir": "/tmp/a"},
             k(tree, "-t", "tmpfs", "-o", "size=128k,noexec,nosuid,NODEV,mode=700", "kxa", "/tmp/a"),
             {"table": True}]
    run, table = in_namespace(tmp_path, steps)
    assert run == {"status": 0, "out": "", "err": ""}
    device, _, fstype, options = mount_at(table, "/tmp/a")
    assert (device, fstype) == ("kxa", "tmpfs")
    # Known words (in any case) are flags; the rest reaches tmpfs as data.
    assert {"rw", "nosuid", "nodev", "noexec", "size=128k", "mode=700"} <= set(options.split(","))


@pytest.mark.parametrize("args,ro", [
    (["-r"], True), (["-o", "ro"], True), (["-w"], False), (["-o", "ro", "-w"], False),
    (["-r", "-o", "rw"], True),   # -o first, then -r, then -w: the later word wins
    (["--ro"], True), (["--ro", "-o", "rw"], False),
])
def test_mount_read_only_words(tree, tmp_path, args, ro):
    steps = [{"mkdir": "/tmp/a"}, k(tree, "-t", "tmpfs", *args, "kxa", "/tmp/a"), {"table": True}]
    run, table = in_namespace(tmp_path, steps)
    assert outcome(run) == (0, "")
    assert mountinfo_at(table, "/tmp/a")["options"][0] == ("ro" if ro else "rw")


def test_mount_as_the_start_up_script_does(tree, tmp_path):
    dirs = {"/tmp/p": "proc", "/tmp/s": "sysfs", "/tmp/v": "tmpfs", "/tmp/t": "tmpfs"}
    steps = [*[{"mkdir": d} for d in dirs],
             *[k(tree, "-t", t, t, d) for d, t in dirs.items()], {"table": True}]
    *runs, table = in_namespace(tmp_path, steps)
    assert [outcome(r) for r in runs] == [(0, "")] * len(dirs)
    assert {d: mount_at(table, d)[2] for d in dirs} == dirs


def test_mount_ext2_image(tree, tmp_path, loop):
    steps = [{"mkdir": "/tmp/a"}, k(tree, "-t", "ext2", loop, "/tmp/a"), {"table": True},
             {"run": ["cat", "/tmp/a/marker"]}]
    run, table, cat = in_namespace(tmp_path, steps)
    assert outcome(run) == (0, "")
    assert mount_at(table, "/tmp/a")[:3] == (loop, "/tmp/a", "ext2")
    assert cat["out"] == "ext2 image\n"


@pytest.mark.parametrize("how", [["--bind"], ["-o", "bind"], ["-o", "BIND"], []])
def test_mount_bind(tree, tmp_path, how):
    # A directory without a type is bound as well.
    steps = [{"write": "/tmp/src/file", "text": "bound\n"}, {"mkdir": "/tmp/dst"},
             k(tree, *how, "/tmp/src", "/tmp/dst"), {"run": ["cat", "/tmp/dst/file"]}]
    run, cat = in_namespace(tmp_path, steps)
    assert outcome(run) == (0, "")
    assert cat["out"] == "bound\n"


def test_mount_move(tree, tmp_path):
    steps = [{"mkdir": "/tmp/a"}, {"mkdir": "/tmp/b"}, {"mount": ["kxa", "/tmp/a", "tmpfs", ""]},
             k(tree, "--move", "/tmp/a", "/tmp/b"), {"table": True}]
    run, table = in_namespace(tmp_path, steps)
    assert outcome(run) == (0, "")
    assert mount_at(table, "/tmp/b")[0] == "kxa" and mount_at(table, "/tmp/a") is None


def test_mount_bind_takes_the_flags_it_names(tree, tmp_path):
    # The kernel leaves a new bind mount as the source is: read-only,
    # nosuid and the propagation take a second call each.
    steps = [{"mkdir": "/tmp/src"}, {"mkdir": "/tmp/dst"}, {"mkdir": "/tmp/dst2"},
             {"mount": ["kxsrc", "/tmp/src", "tmpfs", ""]},
             k(tree, "-o", "bind,ro,nosuid", "/tmp/src", "/tmp/dst"),
             k(tree, "--bind", "-o", "shared", "/tmp/src", "/tmp/dst2"),
             {"table": True}]
    ro, shared, table = in_namespace(tmp_path, steps)
    assert outcome(ro) == outcome(shared) == (0, "")
    dst = mountinfo_at(table, "/tmp/dst")
    assert dst["options"][0] == "ro" and "nosuid" in dst["options"]
    assert mountinfo_at(table, "/tmp/src")["options"][0] == "rw"
    assert any(o.startswith("shared:") for o in mountinfo_at(table, "/tmp/dst2")["optional"])


@pytest.mark.parametrize("args", [
    ["-o", "bind,ro", "/tmp/src", "/tmp/dst"],
    ["--bind", "-o", "rshared", "/tmp/src", "/tmp/dst"],
    ["-a"],                                             # and counted by -a
])
def test_mount_fails_when_its_second_step_fails(tree, tmp_path, args):
    # strace answers the second mount call (the remount or the change of
    # propagation) with an error of its own.
    fstab = "/tmp/src /tmp/dst none bind,nosuid 0 0\n"
    steps = [{"mkdir": "/tmp/src"}, {"mkdir": "/tmp/dst"}, {"write": "/etc/fstab", "text": fstab},
             {"run": ["strace", "-qq", "-o", "/dev/null", "-e", "trace=mount",
                      "-e", "inject=mount:error=EINVAL:when=2", str(tree.kaltrop), "mount", *args]}]
    run, = in_namespace(tmp_path, steps)
    status = 1 if args == ["-a"] else 255
    assert outcome(run) == (status, "mount: mounting /tmp/src on /tmp/dst failed: Invalid argument\n")


@pytest.mark.parametrize("word,field", [
    ("shared", "shared:"), ("rshared", "shared:"), ("private", None), ("rprivate", None),
    ("unbindable", "unbindable"), ("runbindable", "unbindable"),
])
def test_mount_propagation(tree, tmp_path, word, field):
    steps = [{"mkdir": "/tmp/a/b"}, {"mount": ["kxa", "/tmp/a", "tmpfs", ""]},
             {"mkdir": "/tmp/a/b"}, {"mount": ["kxb", "/tmp/a/b", "tmpfs", ""]},
             k(tree, "-o", "shared", "/tmp/a/b"),
             k(tree, "-o", word, "/tmp/a"), {"table": True}]
    _, run, table = in_namespace(tmp_path, steps)
    assert run == {"status": 0, "out": "", "err": ""}
    top = mountinfo_at(table, "/tmp/a")["optional"]
    inner = mountinfo_at(table, "/tmp/a/b")["optional"]
    has = lambda optional: any(o.startswith(field) for o in optional) if field else not optional
    assert has(top)
    # Only the r-words reach the mounts below.
    if word.startswith("r"):
        assert has(inner)
    else:
        assert any(o.startswith("shared:") for o in inner)


def test_mount_propagation_of_a_missing_directory(tree, tmp_path):
    run, = in_namespace(tmp_path, [k(tree, "-o", "private", "/tmp/nowhere")])
    assert outcome(run) == (1, "mount: /tmp/nowhere: No such file or directory\n")


@pytest.mark.parametrize("args,status,err", [
    (["-t", "tmpfs", "kxa", "/tmp/nowhere"], 255,
     "mount: mounting kxa on /tmp/nowhere failed: No such file or directory\n"),
    (["-t", "kxnosuchfs", "kxa", "/tmp/a"], 255,
     "mount: mounting kxa on /tmp/a failed: No such device\n"),
    (["-t", "ext2", "kxa", "/tmp/a"], 255,
     "mount: mounting kxa on /tmp/a failed: No such file or directory\n"),
    (["-t", "tmpfs", "-o", "kxbogus=1", "kxa", "/tmp/a"], 255,
     "mount: mounting kxa on /tmp/a failed: Invalid argument\n"),
])
def test_mount_failures(tree, tmp_path, args, status, err):
    run, = in_namespace(tmp_path, [{"mkdir": "/tmp/a"}, k(tree, *args)])
    assert outcome(run) == (status, err)


def test_mount_wrong_type_for_the_image(tree, tmp_path, loop):
    steps = [{"mkdir": "/tmp/a"}, k(tree, "-t", "xfs", loop, "/tmp/a"), {"table": True}]
    run, table = in_namespace(tmp_path, steps)
    assert outcome(run) == (255, f"mount: mounting {loop} on /tmp/a failed: Invalid argument\n")
    assert mount_at(table, "/tmp/a") is None


def test_mount_busy_device(tree, tmp_path, loop):
    # The image is in use as ext2: the ext3 driver cannot have it.
    steps = [{"mkdir": "/tmp/a"}, {"mkdir": "/tmp/b"}, k(tree, "-t", "ext2", loop, "/tmp/a"),
             k(tree, "-t", "ext3", loop, "/tmp/b")]
    first, second = in_namespace(tmp_path, steps)
    assert outcome(first) == (0, "")
    assert outcome(second) == (
        255, f"mount: mounting {loop} on /tmp/b failed: Device or resource busy\n")


def test_mount_option_text_is_bounded(tree, tmp_path):
    # The kernel takes one page of option text and drops the rest: a longer
    # text is refused before it gets there. Known words do not count.
    data = ",".join(f"kx{i:04}=1" for i in range(600))     # 5399 bytes of data
    flags = ",".join(["nosuid"] * 1000)                     # 6999 bytes, all flags
    steps = [{"mkdir": "/tmp/a"}, {"mkdir": "/tmp/b"},
             k(tree, "-t", "tmpfs", "-o", data, "kxa", "/tmp/a"),
             k(tree, "-t", "tmpfs", "-o", flags, "kxb", "/tmp/b"), {"table": True}]
    long_data, many_flags, table = in_namespace(tmp_path, steps)
    assert outcome(long_data) == (
        255, "mount: mounting kxa on /tmp/a failed: options longer than 4095 bytes\n")
    assert outcome(many_flags) == (0, "")
    assert mount_at(table, "/tmp/a") is None and mount_at(table, "/tmp/b")[0] == "kxb"


@pytest.mark.parametrize("options,err", [
    ([], ""), (["-o", "loud"], "mount: {dev} is write-protected, mounting read-only\n"),
])
def test_mount_read_only_medium(tree, tmp_path, loop_ro, options, err):
    # Quietly read-only; the note only with "loud".
    steps = [{"mkdir": "/tmp/a"}, k(tree, "-t", "ext2", *options, loop_ro, "/tmp/a"),
             {"table": True}]
    run, table = in_namespace(tmp_path, steps)
    assert outcome(run) == (0, err.format(dev=loop_ro))
    assert mountinfo_at(table, "/tmp/a")["options"][0] == "ro"


def test_mount_without_privilege(tree, tmp_path):
    drop = ["setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin", "--"]
    steps = [{"mkdir": "/tmp/a"},
             {"run": [*drop, str(tree.kaltrop), "mount", "-t", "tmpfs", "kxa", "/tmp/a"]}]
    run, = in_namespace(tmp_path, steps)
    assert outcome(run) == (1, "mount: permission denied. (are you root?)\n")


# ---------------------------------------------------------------- /etc/fstab

FSTAB = """# the test's file systems
kxa   /tmp/a   tmpfs  size=64k,mode=701  0 0
   kxb\t/tmp/b\ttmpfs\tnoauto,mode=702 0 0
kxc1  /tmp/c   tmpfs  defaults 0 0
kxc2  /tmp/c   tmpfs  mode=703 0 0
kxsp  /tmp/with\\040space tmpfs mode=704 0 0
"""


@pytest.mark.parametrize("args,cwd,device,mode", [
    (["/tmp/a"], "/", "kxa", "701"),
    (["kxb"], "/", "kxb", "702"),                   # by device; noauto is for -a only
    (["tmp/x/../a/"], "/", "kxa", "701"),           # the simplified path matches
    (["../tmp/./b"], "/tmp", "kxb", "702"),
    (["/tmp/c"], "/", "kxc2", "703"),               # the last entry wins
    (["/tmp/with space"], "/", "kxsp", "704"),
    (["-o", "mode=705,ro", "/tmp/a"], "/", "kxa", "705"),  # the command line's options last
])
def test_mount_finds_the_fstab_entry(tree, tmp_path, args, cwd, device, mode):
    directory = {"kxa": "/tmp/a", "kxb": "/tmp/b", "kxc2": "/tmp/c",
                 "kxsp": "/tmp/with space"}[device]
    steps = [{"write": "/etc/fstab", "text": FSTAB}, {"mkdir": directory},
             k(tree, *args, cwd=cwd), {"table": True}]
    run, table = in_namespace(tmp_path, steps)
    assert outcome(run) == (0, "")
    found = mount_at(table, directory)
    assert found[0] == device and f"mode={mode}" in found[3].split(",")
    assert found[3].split(",")[0] == ("ro" if "ro" in " ".join(args) else "rw")


def test_mount_without_fstab_entry(tree, tmp_path):
    steps = [{"write": "/etc/fstab", "text": FSTAB}, k(tree, "/tmp/zz"),
             {"remove": "/etc/fstab"}, k(tree, "/tmp/a")]
    missing_entry, missing_file = in_namespace(tmp_path, steps)
    assert outcome(missing_entry) == (1, "mount: can't find /tmp/zz in /etc/fstab\n")
    assert outcome(missing_file) == (1, "mount: cannot read /etc/fstab: No such file or directory\n")


ALL_FSTAB = """kxa /tmp/a tmpfs defaults 0 0
kxb /tmp/b tmpfs noauto 0 0
kxs none swap sw 0 0
kxw /tmp/w tmpfs SWAP 0 0
{loop} /tmp/e ext2 defaults 0 0
{loop} /tmp/e3 ext3 defaults 0 0
kxn /tmp/n kxnosuchfs defaults 0 0
kxm /tmp/missing tmpfs defaults 0 0
kxl /tmp/l tmpfs {long} 0 0
"""


@pytest.mark.parametrize("types,mounted,failed", [
    (None, {"/tmp/a", "/tmp/e"}, ["n", "m", "l"]),
    ("tmpfs", {"/tmp/a"}, ["m", "l"]),
    ("notmpfs", {"/tmp/e"}, ["n"]),
    ("tmpfs,ext2", {"/tmp/a", "/tmp/e"}, ["m", "l"]),
    ("ext2", {"/tmp/e"}, []),
    ("noext2,ext3,tmpfs", set(), ["n"]),
    ("kxnosuchfs,nfs", set(), ["n"]),
])
def test_mount_all(tree, tmp_path, loop, types, mounted, failed):
    fstab = ALL_FSTAB.format(loop=loop, long=",".join(f"kx{i:04}=1" for i in range(600)))
    dirs = ["/tmp/a", "/tmp/b", "/tmp/w", "/tmp/e", "/tmp/e3", "/tmp/n", "/tmp/l"]
    steps = [{"write": "/etc/fstab", "text": fstab}, *[{"mkdir": d} for d in dirs],
             k(tree, "-a", *(["-t", types] if types else [])), {"table": True}]
    run, table = in_namespace(tmp_path, steps)
    # The exit status counts the failures; "busy" (the image is mounted as
    # ext2 already when the ext3 entry comes) is none.
    messages = {
        "n": "mount: mounting kxn on /tmp/n failed: No such device\n",
        "m": "mount: mounting kxm on /tmp/missing failed: No such file or directory\n",
        "l": "mount: mounting kxl on /tmp/l failed: options longer than 4095 bytes\n",
    }
    assert outcome(run) == (len(failed), "".join(messages[f] for f in failed))
    assert {d for d in dirs if mount_at(table, d)} == mounted


@pytest.mark.parametrize("entries,status", [(255, 255), (256, 255), (300, 255)])
def test_mount_all_counts_failures_up_to_255(tree, tmp_path, entries, status):
    # The count is the exit status, held at 255 so that 256 failures never
    # read as success.
    fstab = "".join(f"kx{i} /tmp/missing tmpfs defaults 0 0\n" for i in range(entries))
    run, = in_namespace(tmp_path, [{"write": "/etc/fstab", "text": fstab}, k(tree, "-a")])
    assert run["status"] == status
    assert run["err"].count(" failed: No such file or directory\n") == entries


# ---------------------------------------------------------------- type probing

def tried_types(trace, device):
    """The types of the mount calls in an strace log, in order."""
    calls = re.findall(r'^mount\("([^"]*)", "[^"]*", "([^"]*)"', trace, re.M)
    return [t for d, t in calls if d == device]


def kernel_types():
    with open("/proc/filesystems") as f:
        return [line.strip() for line in f if not line.startswith("nodev")]


@pytest.mark.parametrize("filesystems", [
    "kxnofs\n# a comment\n*\n\n   ext2\nnodev\tproc\next3\n",
    None,
])
def test_mount_probes_the_known_types(tree, tmp_path, loop, filesystems):
    steps = [{"mkdir": "/tmp/a"}]
    if filesystems is not None:
        steps.append({"write": "/etc/filesystems", "text": filesystems})
    steps += [{"run": ["strace", "-qq", "-e", "trace=mount", "-o", f"{STEPS}/trace",
                       str(tree.kaltrop), "mount", loop, "/tmp/a"]},
              {"table": True}]
    run, table = in_namespace(tmp_path, steps)
    assert outcome(run) == (0, "")
    assert mount_at(table, "/tmp/a")[2] == "ext2"
    if filesystems is not None:
        expected = ["kxnofs", "ext2"]
    else:
        known = kernel_types()
        expected = known[:known.index("ext2") + 1]
    assert tried_types((tmp_path / "trace").read_text(), loop) == expected


def test_mount_probing_fails(tree, tmp_path):
    steps = [{"mkdir": "/tmp/a"}, {"write": "/etc/filesystems", "text": "kxnofs\next2\n"},
             {"run": ["strace", "-qq", "-e", "trace=mount", "-o", f"{STEPS}/trace",
                      str(tree.kaltrop), "mount", "/tmp/kxnone", "/tmp/a"]}]
    run, = in_namespace(tmp_path, steps)
    assert outcome(run) == (255, "mount: mounting /tmp/kxnone on /tmp/a failed: "
                                 "No such file or directory\n")
    assert tried_types((tmp_path / "trace").read_text(), "/tmp/kxnone") == \
        ["kxnofs", "ext2"] + kernel_types()


def test_mount_with_no_type_to_try(tree, tmp_path):
    # Nothing is tried, and that is a failure too.
    (tmp_path / "empty").write_text("")
    steps = [{"mkdir": "/tmp/a"}, k(tree, "/tmp/kxnone", "/tmp/a")]
    run, = in_namespace(tmp_path, steps, ro_binds=[(tmp_path / "empty", "/proc/filesystems")])
    assert outcome(run) == (255, "mount: mounting /tmp/kxnone on /tmp/a failed: No such device\n")


# ---------------------------------------------------------------- remount

@pytest.mark.parametrize("options", ["size=64k,mode=755", "nosymfollow,size=64k", "inode64"])
def test_mount_remounts_tmpfs_from_the_mount_table(tree, tmp_path, options):
    # The kernel lists words such as "relatime" and "nosymfollow" that are
    # flags, not data for the file system.
    steps = [{"mkdir": "/tmp/a"}, {"mount": ["kxa", "/tmp/a", "tmpfs", options]},
             k(tree, "-o", "remount,ro", "/tmp/a"), {"table": True},
             k(tree, "-o", "remount,rw", "kxa"), {"table": True}]
    ro, ro_table, rw, rw_table = in_namespace(tmp_path, steps)
    assert "relatime" in mount_at(ro_table, "/tmp/a")[3].split(",")
    assert outcome(ro) == outcome(rw) == (0, "")
    assert mount_at(ro_table, "/tmp/a")[3].split(",")[0] == "ro"
    assert mount_at(rw_table, "/tmp/a")[3].split(",")[0] == "rw"


@pytest.mark.parametrize("options", ["defaults", "lazytime", "strictatime,nosymfollow", "sync,dirsync"])
def test_mount_remounts_ext2_from_the_mount_table(tree, tmp_path, loop, options):
    steps = [{"mkdir": "/tmp/e"}, k(tree, "-t", "ext2", "-o", options, loop, "/tmp/e"),
             {"table": True}, k(tree, "-o", "remount,ro", "/tmp/e"), {"table": True},
             k(tree, "-o", "remount,rw", loop), {"table": True}]
    mounted, before, ro, ro_table, rw, rw_table = in_namespace(tmp_path, steps)
    assert outcome(mounted) == outcome(ro) == outcome(rw) == (0, "")
    listed = mount_at(before, "/tmp/e")[3].split(",")
    for word in options.split(","):
        assert word in listed or word in ("defaults", "strictatime")
    assert mount_at(ro_table, "/tmp/e")[3].split(",")[0] == "ro"
    assert mount_at(rw_table, "/tmp/e")[3].split(",")[0] == "rw"


def test_mount_remount_of_what_is_not_mounted(tree, tmp_path):
    run, = in_namespace(tmp_path, [k(tree, "-o", "remount,ro", "/tmp/nowhere")])
    assert outcome(run) == (1, "mount: can't find /tmp/nowhere in /proc/mounts\n")


def test_mount_remounts_the_root_read_only(tree, tmp_path):
    # As the start-up script does: chrooted into a tmpfs of the test's own.
    steps = [{"miniroot": "/tmp/r", "binary": str(tree.kaltrop)},
             {"run": ["/kaltrop", "mount", "-o", "remount,ro", "/"], "chroot": "/tmp/r"},
             {"table": True},
             {"run": ["/kaltrop", "mount", "-o", "remount,rw", "/"], "chroot": "/tmp/r"},
             {"table": True}]
    ro, ro_table, rw, rw_table = in_namespace(tmp_path, steps)
    assert outcome(ro) == outcome(rw) == (0, "")
    assert mount_at(ro_table, "/tmp/r")[3].split(",")[0] == "ro"
    assert mount_at(rw_table, "/tmp/r")[3].split(",")[0] == "rw"


# ---------------------------------------------------------------- umount

def test_umount_by_directory_or_device(tree, tmp_path, loop):
    odd = ["/tmp/with space", LONG_DIR]
    steps = [*[{"mkdir": d} for d in ["/tmp/a", "/tmp/e", *odd]],
             {"mount": ["kxa", "/tmp/a", "tmpfs", ""]}, {"mount": [loop, "/tmp/e", "ext2", ""]},
             *[{"mount": ["kxodd", d, "tmpfs", ""]} for d in odd],
             u(tree, "/tmp/a"), u(tree, loop), u(tree, *odd), {"table": True}]
    by_dir, by_device, odd_names, table = in_namespace(tmp_path, steps)
    assert [outcome(r) for r in (by_dir, by_device, odd_names)] == [(0, "")] * 3
    assert [mount_at(table, d) for d in ["/tmp/a", "/tmp/e", *odd]] == [None] * 4


def test_umount_relative_and_stacked(tree, tmp_path):
    # The newest mount on a directory goes; the one below stays.
    steps = [{"mkdir": "/tmp/a"}, {"mount": ["kxold", "/tmp/a", "tmpfs", ""]},
             {"mount": ["kxnew", "/tmp/a", "tmpfs", ""]}, u(tree, "a", cwd="/tmp"),
             {"table": True}]
    run, table = in_namespace(tmp_path, steps)
    assert outcome(run) == (0, "")
    assert mount_at(table, "/tmp/a")[0] == "kxold"


def test_umount_every_mount_of_a_device(tree, tmp_path, loop):
    dirs = ["/tmp/e1", "/tmp/e2", "/tmp/e3"]
    steps = [{"mkdir": "/tmp/other"}, {"mount": ["kxother", "/tmp/other", "tmpfs", ""]},
             *[{"mkdir": d} for d in dirs], *[{"mount": [loop, d, "ext2", ""]} for d in dirs],
             u(tree, loop), {"table": True}]
    run, table = in_namespace(tmp_path, steps)
    assert outcome(run) == (0, "")
    assert [mount_at(table, d) for d in dirs] == [None] * 3
    assert mount_at(table, "/tmp/other")[0] == "kxother"


@pytest.mark.parametrize("args,status,err", [
    (["/tmp/nowhere"], 1, "umount: cannot umount /tmp/nowhere: No such file or directory\n"),
    (["/tmp/plain"], 1, "umount: cannot umount /tmp/plain: Invalid argument\n"),
    # A failure does not stop the others.
    (["/tmp/nowhere", "/tmp/a"], 1,
     "umount: cannot umount /tmp/nowhere: No such file or directory\n"),
    (["-D", "-n", "-v", "-d", "-i", "/tmp/a"], 0, ""),
])
def test_umount_failures(tree, tmp_path, args, status, err):
    steps = [{"mkdir": "/tmp/plain"}, {"mkdir": "/tmp/a"}, {"mount": ["kxa", "/tmp/a", "tmpfs", ""]},
             u(tree, *args), {"table": True}]
    run, table = in_namespace(tmp_path, steps)
    assert outcome(run) == (status, err)
    assert (mount_at(table, "/tmp/a") is None) == ("/tmp/a" in args)


def test_umount_usage(tree, tmp_path):
    run, = in_namespace(tmp_path, [u(tree)])
    assert run["status"] == 1 and "\nUsage: umount [flags] FILESYSTEM|DIRECTORY\n" in run["err"]


BUSY = "umount: cannot umount /tmp/a: Device or resource busy\n"


@pytest.mark.parametrize("args,hold,status,err,left", [
    ([], "r", 1, BUSY, "rw"),
    (["-f"], "r", 1, "umount: forced umount of /tmp/a failed!\n" + BUSY, "rw"),
    (["-l"], "r", 0, "", None),
    (["-l", "-f"], "r", 0, "", None),          # -l wins
    (["-r"], "r", 0, "umount: kxa busy - remounted read-only\n", "ro"),
    (["-r"], "w", 1, "umount: cannot remount kxa read-only\n" + BUSY, "rw"),
    (["-r", "-f"], "r", 0,
     "umount: forced umount of /tmp/a failed!\numount: kxa busy - remounted read-only\n", "ro"),
])
def test_umount_busy(tree, tmp_path, args, hold, status, err, left):
    steps = [{"mkdir": "/tmp/a"}, {"mount": ["kxa", "/tmp/a", "tmpfs", ""]},
             {"hold": "/tmp/a/file", "mode": "w"} if hold == "w" else {"mkdir": "/tmp/a/d"},
             *([{"hold": "/tmp/a/d"}] if hold == "r" else []),
             u(tree, *args, "/tmp/a"), {"table": True}]
    run, table = in_namespace(tmp_path, steps)
    assert outcome(run) == (status, err)
    found = mount_at(table, "/tmp/a")
    assert (found[3].split(",")[0] if found else None) == left


def miniroot_steps(tree, loop, proc=True):
    """A chroot of the test's own: tmpfs mounts (one inside another) and
    the ext2 image, under a tmpfs root."""
    return [{"miniroot": "/tmp/r", "binary": str(tree.kaltrop), "devices": [loop], "proc": proc},
            *[{"mkdir": f"/tmp/r/{d}"} for d in ("a", "c", "e")],
            {"mount": ["kxa", "/tmp/r/a", "tmpfs", ""]}, {"mkdir": "/tmp/r/a/b"},
            {"mount": ["kxb", "/tmp/r/a/b", "tmpfs", ""]},
            {"mount": [loop, "/tmp/r/e", "ext2", ""]},
            {"mount": ["kxc", "/tmp/r/c", "tmpfs", ""]}, {"mkdir": "/tmp/r/c/d"}]


def in_miniroot(*args):
    return {"run": ["/kaltrop", "umount", *args], "chroot": "/tmp/r"}


def left_in(table):
    """What is still mounted in the chroot, with its first option."""
    return {e[1][len("/tmp/r"):] or "/": e[3].split(",")[0]
            for e in mounts_of(table) if e[1] == "/tmp/r" or e[1].startswith("/tmp/r/")}


@pytest.mark.parametrize("args,busy,status,err,left", [
    # Newest first: /a/b goes before /a. The root itself is not unmounted:
    # the kernel remounts it read-only instead.
    (["-a"], False, 0, "", {"/": "ro"}),
    (["-a", "-t", "ext2"], False, 0, "",
     {"/": "rw", "/proc": "rw", "/a": "rw", "/a/b": "rw", "/c": "rw"}),
    (["-a", "-t", "notmpfs"], False, 0, "", {"/": "rw", "/a": "rw", "/a/b": "rw", "/c": "rw"}),
    (["-a", "-t", "tmpfs,proc"], False, 0, "", {"/": "ro", "/e": "rw"}),
    (["-a"], True, 1, "umount: cannot umount /c: Device or resource busy\n",
     {"/": "ro", "/c": "rw"}),
    (["-a", "-r"], True, 0, "umount: kxc busy - remounted read-only\n", {"/": "ro", "/c": "ro"}),
    # The root of a process is never unmounted: the kernel makes it read-only.
    (["-r", "/"], False, 0, "",
     {"/": "ro", "/proc": "rw", "/a": "rw", "/a/b": "rw", "/c": "rw", "/e": "rw"}),
])
def test_umount_all(tree, tmp_path, loop, args, busy, status, err, left):
    steps = [*miniroot_steps(tree, loop), *([{"hold": "/tmp/r/c/d"}] if busy else []),
             in_miniroot(*args), {"table": True}]
    run, table = in_namespace(tmp_path, steps)
    assert outcome(run) == (status, err)
    assert left_in(table) == left


def test_umount_without_the_mount_table(tree, tmp_path, loop):
    # -a needs the table; a directory is unmounted all the same.
    if tree.name == "asan":
        pytest.skip("the sanitizer runtime reads /proc itself")
    steps = [*miniroot_steps(tree, loop, proc=False), in_miniroot("-a"), in_miniroot("/c"),
             in_miniroot(loop), {"table": True}]
    everything, by_dir, by_device, table = in_namespace(tmp_path, steps)
    assert outcome(everything) == (1, "umount: cannot open /proc/mounts\n")
    assert outcome(by_dir) == (0, "")
    assert outcome(by_device) == (1, f"umount: cannot umount {loop}: Invalid argument\n")
    assert set(left_in(table)) == {"/", "/a", "/a/b", "/e"}
