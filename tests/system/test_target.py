"""Facts about sizes and numbers that a 64-bit build machine gets right by
accident and the gateway's 32-bit target must get right on purpose: large
files, and numbers at the edges of 32 bits."""
import os
import subprocess

import pytest

from conftest import OUT, ROOT, run


def test_a_file_past_4_gib_is_listed_and_tested(tree, tmp_path):
    # A sparse file: its size needs a 64-bit off_t, and a stat without one
    # fails with EOVERFLOW on the target.
    big = tmp_path / "big"
    with open(big, "wb") as f:
        f.truncate(5 << 30)
    os.utime(big, (0, 0))
    r = run([tree.kaltrop, "ls", "-ln", big])
    assert (r.returncode, r.stderr) == (0, b"")
    assert b" 5368709120 " in r.stdout
    assert run([tree.kaltrop, "test", "-s", big]).returncode == 0
    assert run([tree.kaltrop, "sh", "-c", '[ -f "$1" ] && echo file', "sh", big]).stdout == b"file\n"


@pytest.mark.parametrize("expr, value", [
    ("0x7fffffff + 1", b"-2147483648"),
    ("-2147483647 - 2", b"2147483647"),
    ("0x7fffffff * 2", b"-2"),
    ("65536 * 65536", b"0"),
])
def test_shell_arithmetic_wraps_at_32_bits(tree, expr, value):
    r = run([tree.kaltrop, "sh", "-c", f"echo $(({expr}))"])
    assert (r.returncode, r.stdout, r.stderr) == (0, value + b"\n", b"")


def test_a_file_dated_past_2038_is_listed_and_compared(tree, tmp_path):
    # Times past 2038 need a 64-bit time_t: without one, a stat of the file
    # fails with EOVERFLOW on the target (a clock set far ahead, a file
    # copied from elsewhere).
    late, later = tmp_path / "late", tmp_path / "later"
    late.write_text("")
    later.write_text("")
    os.utime(late, (2 << 31, 2 << 31))
    os.utime(later, (3 << 31, 3 << 31))
    r = run([tree.kaltrop, "ls", "-ln", late])
    assert (r.returncode, r.stderr) == (0, b"")
    assert run([tree.kaltrop, "test", later, "-nt", late]).returncode == 0
    assert run([tree.kaltrop, "test", late, "-ot", later]).returncode == 0
    assert run([tree.kaltrop, "test", late, "-nt", later]).returncode == 1


@pytest.mark.parametrize("argv, out", [
    ([], b"-2147483648\n"),
    (["-0", "echo"], b"sh -c echo $((0x7fffffff + 1))\n"),
])
def test_target_run_runs_the_targets_programs(argv, out):
    """tools/target-run runs a program of the target's tree under qemu-user,
    with -0 as a link of that name would start it."""
    kaltrop = OUT / "mips" / "kaltrop"
    if not kaltrop.exists():
        pytest.skip("out/mips is not built (tools/build.sh mips)")
    r = run([ROOT / "tools" / "target-run", *argv, kaltrop, "sh", "-c", "echo $((0x7fffffff + 1))"])
    assert (r.returncode, r.stdout, r.stderr) == (0, out, b"")


@pytest.mark.parametrize("tree_name", ["mips", "mips-legacy"])
@pytest.mark.parametrize("program", ["kaltrop", "linectl", "kx-unit"])
def test_the_target_trees_are_32_bit_big_endian_mips(tree_name, program):
    binary = OUT / tree_name / program
    if not binary.exists():
        pytest.skip(f"out/{tree_name} is not built (tools/build.sh {tree_name})")
    header = subprocess.run(["readelf", "-h", binary], capture_output=True, text=True,
                            check=True).stdout
    fields = dict(line.strip().split(":", 1) for line in header.splitlines()[1:] if ":" in line)
    assert fields["Class"].strip() == "ELF32"
    assert "big endian" in fields["Data"]
    assert fields["Machine"].strip() == "MIPS R3000"


def test_a_made_sysroot_is_reused():
    sysroot = OUT / "mips-sysroot"
    if not (sysroot / ".complete").exists():
        pytest.skip("the target's sysroot is not made (tools/build.sh mips)")
    before = (sysroot / ".complete").stat().st_mtime_ns
    r = run([ROOT / "tools" / "mips-sysroot.sh", sysroot])
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert (sysroot / ".complete").stat().st_mtime_ns == before
    for made in ("usr/lib/libbz2.a", "usr/lib/libz.a", "usr/include/bzlib.h", "usr/include/zlib.h",
                 "usr/lib/libgtest.a", "lib/ld.so.1"):
        assert (sysroot / made).exists(), made


# Signals that Linux on MIPS numbers apart from the build machine, and some
# it numbers alike.
SIGNALS = ["USR1", "USR2", "CHLD", "PWR", "WINCH", "URG", "STOP", "TSTP", "CONT", "TTIN",
           "TTOU", "BUS", "SYS", "HUP", "KILL", "TERM"]


def test_signal_numbers_are_the_platforms(tree):
    numbers = {name: tree.signum(name) for name in SIGNALS}
    names = list(numbers)
    r = run([tree.kaltrop, "kill", "-l", *names])
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode().split() == [str(numbers[n]) for n in names]
    r = run([tree.kaltrop, "kill", "-l", *(str(numbers[n]) for n in names)])
    assert r.stdout.decode().split() == names
    # A child killed by a signal: the shell's status is 128 plus its number.
    r = run([tree.kaltrop, "sh", "-c", "sh -c 'kill -USR1 $$'; echo $?"])
    assert r.stdout == b"%d\n" % (128 + numbers["USR1"])
