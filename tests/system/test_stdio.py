"""What every applet does with the standard descriptors it was given: a
standard output that refuses the bytes is a failure, never a success, and a
descriptor the caller closed is never taken by a file the applet opens."""
import pytest

from conftest import run

# One command per applet that writes to standard output, the way its users
# call it. Applets whose code has not landed say "not built yet" and are
# skipped; their line stays, so they are covered the day they arrive.
WRITERS = [
    ("arp", ["-a"]),
    ("cat", ["/proc/self/status"]),
    ("date", []),
    ("echo", ["hello"]),
    ("ifconfig", ["lo"]),
    ("kill", ["-l"]),
    ("killall", ["-l"]),
    ("ls", ["/"]),
    ("mount", []),
    ("netstat", ["-n"]),
    ("pidof", ["kaltrop"]),
    ("ps", []),
    ("route", ["-n"]),
    ("test", None),          # writes nothing to standard output
    ("top", ["-b", "-n", "1"]),
    ("traceroute6", ["-V"]),
]


@pytest.mark.parametrize("name,args", [w for w in WRITERS if w[1] is not None],
                         ids=[w[0] for w in WRITERS if w[1] is not None])
def test_a_failed_write_to_standard_output_fails(tree, name, args):
    r = run(["sh", "-c", 'exec "$0" "$@" >/dev/full', tree.kaltrop, name, *args])
    if r.stderr == f"{name}: not built yet\n".encode():
        pytest.skip(f"{name} is not built yet")
    assert r.returncode != 0, r.stderr
    if name == "echo":
        # echo answers an unwritable output with status 255 and no message.
        assert (r.returncode, r.stderr) == (255, b"")
    else:
        assert r.stderr.startswith(f"{name}: ".encode()), r.stderr


def test_the_function_listing_to_a_full_disk_fails(tree):
    r = run(["sh", "-c", 'exec "$0" >/dev/full', tree.kaltrop])
    assert (r.returncode, r.stderr) == \
        (1, b"kaltrop: standard output: No space left on device\n")


@pytest.mark.parametrize("fd", [0, 1, 2])
def test_a_closed_descriptor_stays_taken(tree, fd):
    # Whatever the applet opens first must not become descriptor fd: test
    # sees the descriptor open (onto /dev/null), not a hole.
    r = run(["sh", "-c", f'exec "$0" test -e /proc/self/fd/{fd} {fd}>&-', tree.kaltrop])
    assert r.returncode == 0


def test_writes_to_a_closed_standard_output_still_fail(tree):
    # The stand-in is read-only: date's time cannot be written and it says so.
    r = run(["sh", "-c", 'exec "$0" date -d 12:00 >&-', tree.kaltrop])
    assert (r.returncode, r.stderr) == (1, b"date: standard output: Bad file descriptor\n")


def test_messages_to_a_closed_standard_error_are_lost(tree):
    r = run(["sh", "-c", 'exec "$0" date -d nonsense 2>&-', tree.kaltrop])
    assert (r.returncode, r.stdout) == (1, b"")
