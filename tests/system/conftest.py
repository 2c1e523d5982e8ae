"""Shared fixtures for the system tests: every test runs against each built
tree (current, legacy and the sanitizer build of current, and the target's
mips and mips-legacy where KX_TREES names them)."""
import os
import pathlib
import re
import signal
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = pathlib.Path(os.environ.get("KX_OUT", ROOT / "out"))


class Tree:
    """One build tree under out/: its binaries and its configuration. The
    target's trees (mips, mips-legacy) are started through their launchers
    in out/TREE/host, which run the target's programs under qemu-user and
    keep their argv[0]."""

    def __init__(self, name):
        self.name = name
        self.target = name in ("mips", "mips-legacy")
        self.dir = OUT / name / "host" if self.target else OUT / name
        self.kaltrop = self.dir / "kaltrop"
        self.linectl = self.dir / "linectl"
        self.legacy = name in ("legacy", "mips-legacy")

    def signum(self, name):
        """The number of signal SIGname on this tree's platform: the host's,
        or MIPS Linux's on the target."""
        if self.target:
            return _MIPS_SIGNALS[name]
        return int(getattr(signal, "SIG" + name))

    def __repr__(self):
        return self.name


# Linux on MIPS numbers these signals (some as the build machine does).
_MIPS_SIGNALS = {"HUP": 1, "INT": 2, "QUIT": 3, "KILL": 9, "BUS": 10, "SYS": 12, "PIPE": 13,
                 "ALRM": 14, "TERM": 15, "USR1": 16, "USR2": 17, "CHLD": 18, "PWR": 19,
                 "WINCH": 20, "URG": 21, "STOP": 23, "TSTP": 24, "CONT": 25, "TTIN": 26,
                 "TTOU": 27}


def _tree_params():
    """Every tree named in KX_TREES; one that is not built is skipped, with
    the reason shown, rather than left out without a word."""
    names = os.environ.get("KX_TREES", "current,legacy,asan")
    params = []
    for n in names.split(","):
        if not n:
            continue
        marks = ()
        if not (Tree(n).kaltrop).exists():
            marks = pytest.mark.skip(reason=f"out/{n} is not built (tools/build.sh {n})")
        params.append(pytest.param(Tree(n), id=n, marks=marks))
    return params


# What the target's tree cannot show under qemu-user, by test file or by
# file::test (a test's cases by file::test[case, without the tree), with the
# reason each is skipped there. Everything else runs on the target too.
_PRIVATE_ROOT = ("runs the binaries inside a private root or a copy of them, where the "
                 "emulator and the target's sysroot are not")
_SPAWN = ("glibc's posix_spawn reports a failed exec through memory it shares with its "
          "vfork child; qemu-user forks instead, so the shell never hears of the failure")
_HOST_SIGNALS = "names signals by the host's numbers; the target's are MIPS's (USR1 is 16)"
_EMULATOR_PROC = ("the target's processes show as qemu-mips in /proc (their comm and "
                  "command line are the emulator's)")
_HOST_SHIM = "preloads a shim library built for the host, which the target's loader refuses"
_TXQLEN = ("qemu-user converts SIOCGIFTXQLEN's and SIOCSIFTXQLEN's queue length as a 16-bit "
           "field; the kernel's is an int (1000 reads as 65536000, a setting fails)")
_UNKNOWN_IOCTL = ("qemu-user does not know the request (SIOCSKEEPALIVE, SIOCSOUTFILL, SIOCSIFVLAN, "
                  "the gateway's SIOCSMUXCTL) and answers ENOSYS before the kernel sees it")
_RTENTRY6 = ("qemu-user converts every SIOCADDRT/SIOCDELRT argument as an IPv4 struct rtentry, "
             "so an IPv6 in6_rtmsg reaches the kernel mangled (EFAULT)")
_PROC_ROUTE = ("qemu-user rewrites /proc/net/route through its own fixed-size parser (to swap its "
               "words for the big-endian target), which mangles malformed lines and overruns "
               "its stack on long fields")
_PROC_NET = ("qemu-user passes the host kernel's /proc/net socket tables through untranslated: "
             "x86's little-endian address words and socket type numbers")
_HOPLIMIT = ("qemu-user hands the IPv6 hop limit's ancillary data (IPV6_2292HOPLIMIT) to the "
             "target unconverted, in the host's byte order (41 reads as 687865856)")
TARGET_SKIPS = {
    "test_boot.py": _PRIVATE_ROOT,
    "test_init.py": _PRIVATE_ROOT,
    "test_install.py": _PRIVATE_ROOT,
    "test_halt.py": _PRIVATE_ROOT,
    "test_mount.py::test_mount_remounts_the_root_read_only": _PRIVATE_ROOT,
    "test_mount.py::test_umount_all": _PRIVATE_ROOT,
    "test_mount.py::test_umount_without_the_mount_table": _PRIVATE_ROOT,
    "test_modules.py": "strace records the emulator's system calls, not the target's",
    "test_fileutils.py::test_mknod": ("qemu-user widens a device number with its sign: minor "
                                      "1048575 fails with EINVAL before the call reaches the kernel"),
    "test_shell.py::test_case[status:/nonexistent/cmd": _SPAWN,
    "test_shell.py::test_case[status:/tmp;": _SPAWN,
    "test_shell.py::test_script_without_interpreter_line_runs_through_bin_sh": _SPAWN,
    "test_shell_posix.py::test_posix_case[simple:nosuch_zz 2>/dev/null; echo $?; ./nonexi": _SPAWN,
    "test_shell.py::test_case[traps:trap 'echo caught' USR1": _HOST_SIGNALS,
    "test_shell_jobs.py::test_signals_of_a_program_started_under_job_control": (
        "reads the child's ignored signals on the host, where qemu-user puts the target's two "
        "internal glibc signals at other numbers (34 and 35)"),
    "test_procps.py::test_kill_l_lists_the_names_in_the_hosts_order": _HOST_SIGNALS,
    "test_procps.py::test_kill_l_translates": _HOST_SIGNALS,
    "test_procps.py::test_killall_signals_by_name": _EMULATOR_PROC,
    "test_procps.py::test_ps_lists_every_process": _EMULATOR_PROC,
    "test_stdio.py::test_a_failed_write_to_standard_output_fails[pidof]": _EMULATOR_PROC,
    "test_procps.py::test_top_on_a_terminal": _EMULATOR_PROC,
    "test_procps.py::test_top_reads_the_old_memory_table": _EMULATOR_PROC,
    "test_sysutils.py::test_date_sets_the_clock": _HOST_SHIM,
    "test_sysutils.py::test_date_by_name_sets_the_clock": _HOST_SHIM,
    "test_sysutils.py::test_date_sets_nothing_for_an_invalid_date": _HOST_SHIM,
    "test_sysutils.py::test_date_shows_without_setting": _HOST_SHIM,
    "test_ifconfig.py::test_listings": _TXQLEN,
    "test_ifconfig.py::test_fixed_dev_counters_read_at_full_width": _TXQLEN,
    "test_ifconfig.py::test_fixed_dev_older_format": _TXQLEN,
    "test_ifconfig.py::test_settings_reach_the_kernel": _TXQLEN,
    "test_ifconfig.py::test_the_same_settings_leave_the_kernel_as_net_tools_leaves_it": _TXQLEN,
    "test_ifconfig.py::test_refusals": _UNKNOWN_IOCTL,
    "test_route.py::test_ipv6_routes": _RTENTRY6,
    "test_route.py::test_the_same_commands_leave_the_kernel_as_net_tools_leaves_it": _RTENTRY6,
    "test_route.py::test_fixed_route_table_malformed": _PROC_ROUTE,
    "test_route.py::test_fixed_route_table_numbers_read_at_the_kernels_width": _PROC_ROUTE,
    "test_vconfig.py::test_vconfig_reports_the_kernels_refusal": _UNKNOWN_IOCTL,
    "test_vconfig.py::test_smuxctl_reports_the_kernels_refusal": _UNKNOWN_IOCTL,
    "test_netstat.py::test_against_net_tools": _PROC_NET,
    "test_ping.py::test_reply_counts_files_and_output": _HOPLIMIT,
    "test_ping.py::test_against_iputils": _HOPLIMIT,
    "test_ping.py::test_forged_replies_count_only_from_the_target": _HOPLIMIT,
    "test_wget.py::test_password_leaves_the_command_line": _EMULATOR_PROC,
    "test_ftp.py::test_cmdline_without_password": _EMULATOR_PROC,
}


def _target_skip(item, tree):
    """The reason the target's tree skips this test, or None."""
    t = re.escape(tree.name)
    name = re.sub(rf"\[{t}\]$|(?<=\[){t}-|-{t}(?=[-\]])", "", item.name)
    key = f"{item.path.name}::{name}"
    for pattern, reason in TARGET_SKIPS.items():
        if "::" not in pattern:  # a whole file
            hit = key.startswith(pattern + "::")
        elif "[" in pattern:  # cases of a test, by the start of their id
            hit = key.startswith(pattern)
        else:  # a test with all its cases
            hit = key == pattern or key.startswith(pattern + "[")
        if hit:
            return reason
    return None


def pytest_collection_modifyitems(config, items):
    for item in items:
        spec = getattr(item, "callspec", None)
        tree = spec.params.get("tree") if spec else None
        if isinstance(tree, Tree) and tree.target:
            reason = _target_skip(item, tree)
            if reason:
                item.add_marker(pytest.mark.skip(reason=f"on the target under qemu-user: {reason}"))


def pytest_generate_tests(metafunc):
    if "tree" in metafunc.fixturenames:
        metafunc.parametrize("tree", _tree_params())


class IfreqRecorder:
    """tests/shims/ifreq_recorder.c built into `folder` for the host, and for
    the target when a target tree asks for it. The target's layouts: a
    32-bit long, so a struct ifreq of 32 bytes, and big-endian numbers."""

    def __init__(self, folder):
        self.folder = folder

    def _lib(self, target):
        lib = self.folder / ("ifreq_recorder-mips.so" if target else "ifreq_recorder.so")
        if not lib.exists():
            subprocess.run(["mips-linux-gnu-gcc" if target else "cc", "-shared", "-fPIC", "-O2",
                            "-o", str(lib), str(ROOT / "tests" / "shims" / "ifreq_recorder.c"),
                            "-ldl"], check=True)
        return lib

    def env(self, tree):
        """Preloads the recorder into the tree's programs; a target program
        is loaded by the target's loader inside qemu-user, which gets it
        through QEMU_SET_ENV (the emulator itself preloads nothing)."""
        if tree.target:
            return {"QEMU_SET_ENV": f"LD_PRELOAD={self._lib(True)}",
                    "KX_IOCTL_BYTES": str(self.ifreq_size(tree))}
        return {"LD_PRELOAD": str(self._lib(False))}

    @staticmethod
    def ifreq_size(tree):
        return 32 if tree.target else 40

    @staticmethod
    def order(tree):
        return "big" if tree.target else "little"


def child_env(extra):
    env = dict(os.environ)
    # The sanitizer build must fail loudly on any finding.
    env.setdefault("ASAN_OPTIONS", "exitcode=99:detect_leaks=0")
    env.setdefault("UBSAN_OPTIONS", "halt_on_error=1:exitcode=99:print_stacktrace=1")
    env.update(extra or {})
    return env


def run(argv, *, input=None, env=None, cwd=None, timeout=60):
    """Runs a command as a user would and returns the CompletedProcess
    (stdout and stderr as bytes)."""
    return subprocess.run([str(a) for a in argv], input=input, capture_output=True,
                          env=child_env(env), cwd=cwd, timeout=timeout)


def run_as(binary, argv0, args=(), *, input=None, env=None, cwd=None, timeout=60):
    """Runs `binary` with argv[0] set to `argv0`, as a link of that name would."""
    return subprocess.run([argv0, *[str(a) for a in args]], executable=str(binary),
                          input=input, capture_output=True, env=child_env(env), cwd=cwd,
                          timeout=timeout)
