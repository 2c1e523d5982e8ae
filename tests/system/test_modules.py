"""insmod and rmmod under strace: every init_module and delete_module call
is answered by strace's fault injection (a result or an error of the
test's choosing) and never reaches the kernel, and the arguments the
kernel would have seen are read from strace's log. The applets also run
without CAP_SYS_MODULE, so a call that got past strace could load or
remove nothing. A small file stands in for a module image."""
import os
import re
import subprocess

import pytest

from conftest import child_env

CALLS = "init_module,delete_module"


def traced(tree, tmp_path, args, inject=("retval=0",), stdin=None):
    """Runs `kaltrop args` under strace with each of `inject` applied to
    both calls; returns (status, stderr, calls), each call a tuple of its
    name and arguments."""
    log = tmp_path / "strace.log"
    injections = [f"--inject={CALLS}:{how}" for how in inject]
    argv = ["strace", "-f", "-qq", "-X", "raw", "-s", "10000000", f"--trace={CALLS}",
            *injections, "-o", str(log), "--",
            "setpriv", "--bounding-set=-sys_module", "--inh-caps=-sys_module", "--",
            str(tree.kaltrop), *map(str, args)]
    r = subprocess.run(argv, capture_output=True, stdin=stdin, env=child_env(None), timeout=60)
    return r.returncode, r.stderr.decode(), parse_log(log.read_text())


def c_string(text):
    """The bytes of a string as strace writes it."""
    out = bytearray()
    i = 0
    simple = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, '"': 34, "\\": 92}
    while i < len(text):
        if text[i] != "\\":
            out += text[i].encode()
            i += 1
        elif text[i + 1] in simple:
            out.append(simple[text[i + 1]])
            i += 2
        elif text[i + 1] == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            digits = re.match(r"[0-7]{1,3}", text[i + 1:])[0]
            out.append(int(digits, 8))
            i += 1 + len(digits)
    return bytes(out)


def parse_log(log):
    calls = []
    for line in log.splitlines():
        m = re.match(r"(?:\d+ +)?(init_module|delete_module)\((.*)\) += ", line)
        if not m:
            continue
        name, args = m[1], m[2]
        if name == "init_module":
            a = re.fullmatch(r'0x[0-9a-f]+, (\d+), "(.*)"', args)
            calls.append((name, int(a[1]), c_string(a[2])))
        else:
            a = re.fullmatch(r'(NULL|"(.*)"), (0x[0-9a-f]+|0)', args)
            calls.append((name, None if a[1] == "NULL" else c_string(a[2]), int(a[3], 16)))
    return calls


@pytest.fixture
def module(tmp_path):
    path = tmp_path / "mod.ko"
    path.write_bytes(b"\x7fELF" + bytes(range(256)) * 20)
    return path


# ---------------------------------------------------------------- insmod

@pytest.mark.parametrize("params,text", [
    ([], b""),
    (["debug=1", "name=a b"], b'debug=1 "name=a b" '),
    (["a=1", "list=x,y", "empty="], b"a=1 list=x,y empty= "),
    (["tab=\tx", 'q="x"'], b'tab=\tx q="x" '),      # only a blank asks for quotes
    ([" "], b'" " '),
])
def test_insmod_passes_image_and_parameters(tree, tmp_path, module, params, text):
    status, err, calls = traced(tree, tmp_path, ["insmod", module, *params])
    assert (status, err) == (0, "")
    assert calls == [("init_module", module.stat().st_size, text)]


def test_insmod_long_parameter_string(tree, tmp_path, module):
    params = [f"p{i}={'v' * 90} w" for i in range(3000)]   # about 300 kB in all
    status, err, calls = traced(tree, tmp_path, ["insmod", module, *params])
    assert (status, err) == (0, "")
    assert calls[0][2] == b"".join(b'"' + p.encode() + b'" ' for p in params)


def test_insmod_reads_a_pipe_whole(tree, tmp_path, module):
    with open(module, "rb") as image:
        status, err, calls = traced(tree, tmp_path, ["insmod", "/dev/stdin", "x=1"], stdin=image)
    assert (status, err) == (0, "")
    assert calls == [("init_module", module.stat().st_size, b"x=1 ")]


@pytest.mark.parametrize("error,reason", [
    ("ENOENT", "unknown symbol in module"),
    ("ESRCH", "module has wrong symbol version"),
    ("ENOEXEC", "invalid module format"),
    ("EINVAL", "invalid parameters"),
    ("EBUSY", "Device or resource busy"),
    ("EFAULT", "Bad address"),
    ("ENOSYS", "Function not implemented"),
    ("EEXIST", "File exists"),
])
def test_insmod_errors(tree, tmp_path, module, error, reason):
    status, err, calls = traced(tree, tmp_path, ["insmod", module], inject=[f"error={error}"])
    assert (status, err) == (1, f"insmod: cannot insert '{module}': {reason}\n")
    assert len(calls) == 1


def test_insmod_missing_file(tree, tmp_path):
    status, err, calls = traced(tree, tmp_path, ["insmod", tmp_path / "none.ko"])
    assert (status, err, calls) == (
        1, f"insmod: can't open '{tmp_path}/none.ko': No such file or directory\n", [])


def test_insmod_image_too_large(tree, tmp_path):
    # The gateway's init_module takes a length below 2 GiB.
    big = tmp_path / "big.ko"
    with open(big, "wb") as f:
        f.truncate(2 ** 31)
    status, err, calls = traced(tree, tmp_path, ["insmod", big])
    assert (status, err, calls) == (1, f"insmod: cannot insert '{big}': File too large\n", [])


def test_insmod_usage(tree, tmp_path):
    status, err, calls = traced(tree, tmp_path, ["insmod"])
    assert status == 1 and "\nUsage: insmod MODULE [symbol=value]...\n" in err and calls == []


# ---------------------------------------------------------------- rmmod

DEFAULT_FLAGS = os.O_NONBLOCK | os.O_EXCL


@pytest.mark.parametrize("arg,name", [
    ("usb_storage", b"usb_storage"),
    ("usb-storage", b"usb_storage"),
    ("/lib/modules/usb-storage.ko", b"usb_storage"),
    ("x-y-z.ko.gz", b"x_y_z"),
    ("mods.d/sub-mod", b"sub_mod"),
    ("a.b.c", b"a"),
    ("m" * 59, b"m" * 59),
])
def test_rmmod_module_names(tree, tmp_path, arg, name):
    status, err, calls = traced(tree, tmp_path, ["rmmod", arg])
    assert (status, err, calls) == (0, "", [("delete_module", name, DEFAULT_FLAGS)])


def test_rmmod_name_too_long(tree, tmp_path):
    # The kernel would cut the name and might remove another module.
    long = "m" * 60
    status, err, calls = traced(tree, tmp_path, ["rmmod", long, f"{long[:59]}.ko"])
    assert (status, err) == (1, f"rmmod: {long}: File name too long\n")
    assert calls == [("delete_module", long[:59].encode(), DEFAULT_FLAGS)]


@pytest.mark.parametrize("options,flags", [
    ([], os.O_NONBLOCK | os.O_EXCL),
    (["-w"], os.O_EXCL),
    (["-f"], os.O_NONBLOCK | os.O_EXCL | os.O_TRUNC),
    (["-w", "-f"], os.O_EXCL | os.O_TRUNC),
    (["-fw"], os.O_EXCL | os.O_TRUNC),
])
def test_rmmod_flags(tree, tmp_path, options, flags):
    status, err, calls = traced(tree, tmp_path, ["rmmod", *options, "foo"])
    assert (status, err, calls) == (0, "", [("delete_module", b"foo", flags)])


@pytest.mark.parametrize("error,text", [
    ("ENOENT", "No such file or directory"),
    ("EBUSY", "Device or resource busy"),
    ("EAGAIN", "Resource temporarily unavailable"),
    ("ENOSYS", "Function not implemented"),
])
def test_rmmod_goes_on_after_a_failure(tree, tmp_path, error, text):
    # Each module is tried and reported (strace gives every call the same
    # answer; a name too long fails and the next one goes, above).
    status, err, calls = traced(tree, tmp_path, ["rmmod", "a-b.ko", "c"], inject=[f"error={error}"])
    assert (status, err) == (1, f"rmmod: a-b.ko: {text}\nrmmod: c: {text}\n")
    assert calls == [("delete_module", b"a_b", DEFAULT_FLAGS),
                     ("delete_module", b"c", DEFAULT_FLAGS)]


@pytest.mark.parametrize("inject,status,err", [
    ("retval=0", 0, ""),
    ("error=EFAULT", 0, ""),      # a kernel that cannot remove all unused modules at once
    ("error=EBUSY", 1, "rmmod: rmmod: Device or resource busy\n"),
    ("error=ENOSYS", 1, "rmmod: rmmod: Function not implemented\n"),
])
def test_rmmod_all(tree, tmp_path, inject, status, err):
    got = traced(tree, tmp_path, ["rmmod", "-a", "ignored"], inject=[inject])
    assert got == (status, err, [("delete_module", None, DEFAULT_FLAGS)])


def test_rmmod_usage(tree, tmp_path):
    status, err, calls = traced(tree, tmp_path, ["rmmod", "-w"])
    assert status == 1 and "\nUsage: rmmod [OPTION]... [MODULE]...\n" in err and calls == []
