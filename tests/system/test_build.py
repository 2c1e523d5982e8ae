"""What the build guarantees about the binaries: what they load at start,
the usage store of each configuration and the banner's date."""
import os
import re
import subprocess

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
    # The dynamic loader itself may be named: it is loaded in any case.
    libs = [lib for lib in needed(tree.dir / program) if not lib.startswith("ld-linux")]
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
