"""What the build guarantees about the binaries: what they load at start,
the usage store of each configuration and the banner's date."""
import os
import re
import subprocess
import time

import pytest

from conftest import OUT, ROOT


def needed(binary):
    out = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True,
                         check=True).stdout
    return sorted(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))


@pytest.mark.parametrize("program", ["kaltrop", "linectl"])
def test_programs_load_only_the_c_library(tree, program):
    # Every start pays for what the binary loads: no libstdc++, no TLS
    # library, no compression libraries.
    if tree.name == "asan":
        pytest.skip("the sanitizer build loads its runtimes")
    # The dynamic loader itself may be named (ld.so.1 on the target): it is
    # loaded in any case.
    # The built binary itself: for the target, not the launcher that runs it.
    libs = [lib for lib in needed(OUT / tree.name / program)
            if not lib.startswith(("ld-linux", "ld.so"))]
    assert libs == ["libc.so.6"]


def unpacked_length(tree):
    header = OUT / tree / "gen" / "applet_tables.h"
    if not header.exists():
        pytest.skip(f"out/{tree} is not built")
    return int(re.search(r"usage_unpacked_len = (\d+)", header.read_text()).group(1))


@pytest.mark.parametrize("config,total", [("current", 11077), ("legacy", 10916)])
def test_usage_store_totals(config, total):
    # The unpacked length the build records beside the store: every text with
    # its NUL, and the NUL that ends the list.
    assert unpacked_length(config) == total


def test_legacy_store_drops_exactly_the_smuxctl_text():
    assert unpacked_length("current") - unpacked_length("legacy") == 161


def test_banner_date_follows_source_date_epoch(tmp_path):
    """A reproducible build takes its date from SOURCE_DATE_EPOCH."""
    env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path), "-DKX_TESTS=OFF"],
                   env=env, check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(tmp_path), "--target", "applet_tables"],
                   env=env, check=True, capture_output=True)
    header = (tmp_path / "gen" / "applet_tables.h").read_text()
    assert re.search(r'kx_banner\[\] = "Kaltrop vv[0-9.]+ \(2023-11-14 22:13:20 UTC\)";', header)


def test_an_unchanged_tree_is_not_rebuilt(tmp_path):
    """Configuring and building again without a change regenerates nothing,
    so nothing is relinked: the banner's date is that of the last change."""
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}

    def build():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path), "-DKX_TESTS=OFF"],
                       env=env, check=True, capture_output=True)
        subprocess.run(["cmake", "--build", str(tmp_path), "--target", "applet_tables"],
                       env=env, check=True, capture_output=True)
        header = tmp_path / "gen" / "applet_tables.h"
        return header.read_text(), header.stat().st_mtime_ns

    first = build()
    time.sleep(1.1)  # a date taken anew would differ by a second at least
    assert build() == first


def test_a_tree_not_built_is_a_visible_skip(tmp_path):
    env = dict(os.environ, KX_TREES="current,nosuch", KX_OUT=str(OUT))
    r = subprocess.run(["/usr/bin/python3", "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider",
                        str(ROOT / "tests/system/test_stdio.py"), "-k", "closed_descriptor"],
                       env=env, capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 0, r.stdout
    assert "out/nosuch is not built" in r.stdout
    assert re.search(r"\b3 passed, 3 skipped\b", r.stdout), r.stdout


def test_the_suite_says_at_once_that_it_needs_root():
    # Fed on standard input, so that the checkout need not be readable by
    # the unprivileged user.
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        "bash", "-s"], input=(ROOT / "test.sh").read_text(), cwd="/",
                       capture_output=True, text=True)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "test.sh: needs root (namespaces, mknod, setpriv); run it as root\n"
