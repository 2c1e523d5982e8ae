"""The gateway's host-name resolver, through its test driver kx-resolve, in
a network namespace of the test's own: dnsmasq as the loopback relay, and a
scripted responder for the hostile replies (see netscene.py)."""
import json

import pytest

from sandbox import run_in_sandbox
from conftest import ROOT

SCENE = ROOT / "tests" / "system" / "netscene.py"


def scene(tree, plan, timeout=120):
    driver = tree.dir / "kx-resolve"
    if not driver.exists():
        pytest.skip(f"{driver} is not built")
    for cmd in plan["commands"]:
        argv = cmd["argv"] if isinstance(cmd, dict) else cmd
        argv[0] = str(driver) if argv[0] == "resolve" else argv[0]
    p = run_in_sandbox(["/usr/bin/python3", SCENE, json.dumps(plan)], timeout=timeout)
    assert p.returncode == 0, p.stderr.decode()
    return json.loads(p.stdout)


def record(name, family, *addrs):
    return f"name={name}\ntype={family}\nlength={4 if family == 2 else 16}\n" + \
        "".join(f"addr={a}\n" for a in addrs)


V4 = ["127.0.0.1"] * 2 + ["::1"] * 2
V6 = ["::1"] * 2 + ["127.0.0.1"] * 2

# name, family, printed record (None: no result), servers asked in order
SCRIPTED = [
    ("plain.example", 2, record("plain.example", 2, "192.0.2.1"), ["127.0.0.1"]),
    ("plain.example", 10, record("plain.example", 10, "2001:db8::1"), ["::1"]),
    ("plain.example.", 2, record("plain.example", 2, "192.0.2.1"), ["127.0.0.1"]),
    ("many.example", 2, record("many.example", 2, *[f"192.0.2.{i}" for i in range(1, 9)]),
     ["127.0.0.1"]),
    ("many.example", 10, record("many.example", 10, *[f"2001:db8::{i}" for i in range(1, 9)]),
     ["::1"]),
    ("cname.example", 2, record("real.example", 2, "192.0.2.7", "192.0.2.8"), ["127.0.0.1"]),
    ("onlycname.example", 2, None, ["127.0.0.1"]),
    ("shell.example", 2, record("a;touch /tmp/pwned;b.example", 2, "192.0.2.9"), ["127.0.0.1"]),
    # Each rejected reply is a failed attempt: the same server again, then
    # the other one twice.
    ("nxdomain.example", 2, None, V4),
    ("nxdomain.example", 10, None, V6),
    ("loop.example", 2, None, V4),
    ("forward.example", 2, None, V4),
    ("rdlength.example", 2, None, V4),
    ("rdlength.example", 10, None, V6),
    ("cut.example", 2, None, V4),
    ("wrongid.example", 2, None, V4),
    ("wrongq.example", 2, None, V4),
    ("noq.example", 2, None, V4),
    # Literals and refused names never reach the relay.
    ("192.0.2.5", 2, record("192.0.2.5", 2, "192.0.2.5"), []),
    ("2001:db8::5", 10, record("2001:db8::5", 10, "2001:db8::5"), []),
    ("plain.example", 3, None, []),
    ("x" * 499 + ".example", 2, None, []),
    ("x" * 64 + ".example", 2, None, []),
    (".".join(["x" * 60] * 9), 2, None, []),
    ("a..example", 2, None, []),
    (".".join(["x"] * 600), 2, None, []),
]


def test_scripted_replies(tree):
    plan = {"relay": "scripted",
            "commands": [["resolve", name, str(family)] for name, family, _, _ in SCRIPTED]}
    got = scene(tree, plan)
    queries = got["queries"]
    for (name, family, want, servers), res in zip(SCRIPTED, got["results"]):
        assert res["rc"] == (0 if want else 1), (name, res)
        assert res["out"] == (want or "null\n"), name
        assert res["err"] == "", name
        asked = [q for q in queries if res["start"] <= q["t"] <= res["end"]]
        assert [q["server"] for q in asked] == servers, name
        for q in asked:
            assert q["flags"] == 0x0100 and q["name"] == name.rstrip(".")
            assert q["type"] == (1 if family == 2 else 28)
        # One identifier per lookup, reused by its attempts.
        assert len({q["id"] for q in asked}) <= 1, name


def test_identifiers_are_not_the_clock(tree):
    plan = {"relay": "scripted", "commands": [["resolve", "plain.example", "2"]] * 8}
    ids = [q["id"] for q in scene(tree, plan)["queries"]]
    assert len(ids) == 8 and len(set(ids)) > 2


def test_silent_relay_waits_two_seconds_per_attempt_through_signals(tree):
    plan = {"relay": "scripted",
            "commands": [{"argv": ["resolve", "silent.example", "2"],
                          "env": {"KX_RESOLVE_TICK": "1"}}]}
    got = scene(tree, plan)
    res, = got["results"]
    assert res["out"] == "null\n"
    times = [q["t"] for q in got["queries"]]
    assert [q["server"] for q in got["queries"]] == V4
    gaps = [b - a for a, b in zip([res["start"]] + times, times + [res["end"]])][1:]
    assert all(1.9 < g < 4 for g in gaps), gaps


@pytest.mark.parametrize("content, want", [
    (None, record("2001:db8::5", 10, "2001:db8::5")),
    ("1\n", record("2001:db8::5", 10, "2001:db8::5")),
    ("0\n", None),
    ("", None),
    ("x" * 100, None),
])
def test_ipv6_switch_file_gates_even_literals(tree, content, want):
    plan = {"relay": "scripted", "commands": [["resolve", "2001:db8::5", "10"],
                                              ["resolve", "plain.example", "10"],
                                              ["resolve", "192.0.2.5", "2"]]}
    if content is not None:
        plan["files"] = {"/var/dns/ipv6": content}
    r6, name6, r4 = scene(tree, plan)["results"]
    assert r6["out"] == (want or "null\n")
    assert (name6["out"] == "null\n") == (want is None)
    assert r4["out"] == record("192.0.2.5", 2, "192.0.2.5")


def test_dnsmasq_relay(tree):
    ten = [f"--host-record=ten.example,198.51.100.{i}" for i in range(1, 11)]
    plan = {"relay": "dnsmasq",
            "dnsmasq_args": ["--host-record=host.example,192.0.2.10,2001:db8::10",
                             "--host-record=target.example,203.0.113.1",
                             "--host-record=target.example,203.0.113.2",
                             "--cname=alias.example,target.example", *ten],
            "commands": [["resolve", "host.example", "2"], ["resolve", "host.example", "10"],
                         ["resolve", "HOST.example", "2"],
                         ["resolve", "alias.example", "2"], ["resolve", "ten.example", "2"],
                         ["resolve", "unknown.example", "2"]]}
    host4, host6, upper, alias, ten_r, unknown = scene(tree, plan)["results"]
    assert host4["out"] == record("host.example", 2, "192.0.2.10")
    assert host6["out"] == record("host.example", 10, "2001:db8::10")
    assert upper["out"].endswith("addr=192.0.2.10\n")
    assert alias["out"] == record("target.example", 2, "203.0.113.1", "203.0.113.2")
    addrs = [line for line in ten_r["out"].splitlines() if line.startswith("addr=")]
    assert len(addrs) == 8 and all(a.startswith("addr=198.51.100.") for a in addrs)
    assert unknown["out"] == "null\n"


def test_local_address_picks_the_server_and_binds(tree):
    cases = [("::1", 2, record("plain.example", 2, "192.0.2.1"), ["::1"]),
             ("127.0.0.1", 10, record("plain.example", 10, "2001:db8::1"), ["127.0.0.1"]),
             ("nxdomain", 2, None, ["::1"] * 4),
             # An address this host does not have cannot be bound: no query.
             ("192.0.2.77", 2, None, [])]
    plan = {"relay": "scripted", "commands": [
        ["resolve", "nxdomain.example" if local == "nxdomain" else "plain.example", str(family),
         "::1" if local == "nxdomain" else local] for local, family, _, _ in cases]}
    got = scene(tree, plan)
    for (local, _, want, servers), res in zip(cases, got["results"]):
        assert res["out"] == (want or "null\n"), local
        asked = [q for q in got["queries"] if res["start"] <= q["t"] <= res["end"]]
        assert [q["server"] for q in asked] == servers, local
