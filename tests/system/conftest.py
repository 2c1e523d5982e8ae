"""Shared fixtures for the system tests: every test runs against each built
tree (current, legacy and the sanitizer build of current)."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = pathlib.Path(os.environ.get("KX_OUT", ROOT / "out"))


class Tree:
    """One build tree under out/: its binaries and its configuration."""

    def __init__(self, name):
        self.name = name
        self.dir = OUT / name
        self.kaltrop = self.dir / "kaltrop"
        self.linectl = self.dir / "linectl"
        self.legacy = name == "legacy"

    def __repr__(self):
        return self.name


def _tree_params():
    """Every tree named in KX_TREES; one that is not built is skipped, with
    the reason shown, rather than left out without a word."""
    names = os.environ.get("KX_TREES", "current,legacy,asan")
    params = []
    for n in names.split(","):
        if not n:
            continue
        marks = ()
        if not (OUT / n / "kaltrop").exists():
            marks = pytest.mark.skip(reason=f"out/{n} is not built (tools/build.sh {n})")
        params.append(pytest.param(Tree(n), id=n, marks=marks))
    return params


def pytest_generate_tests(metafunc):
    if "tree" in metafunc.fixturenames:
        metafunc.parametrize("tree", _tree_params())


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
