"""linectl against the DSL driver stand-in: what reaches the control file,
what reaches the DSL subsystem's `wan` command, what is shown, and the exit
codes the management software reads."""
import dataclasses
import re

import pytest

from sandbox import checkout_entry, driver_commands, run_in_sandbox, wan_calls

USAGE = (b"Usage: linectl begin\n"
         b"                 [--up]\n"
         b"                 [--modulation {a|d|l|t|2|p|e|m}]\n"
         b"                 [--bitswap {on|off}]\n"
         b"                 [--sra {on|off}]\n"
         b"       linectl end\n"
         b"       linectl connect [--up] [--down]\n"
         b"       linectl info [--state] [--show] [--stats]\n"
         b"       linectl fwversion\n"
         b"       linectl driverversion\n"
         b"       linectl version\n"
         b"       linectl delt [--start] [--status] [--show"
         b" {actpsd|actatp|hlinscale|hlin|qln|snr|bits|gains}]\n"
         b"       linectl uptime\n"
         b"       linectl help\n")
INVALID = b"linectl: invalid command parameters.\n"
OPEN_FAIL = b"open /proc/tc3162/tcci_cmd fail\n"

# The stand-in driver's answers.
STATE_UP = b"Line state: showtime\n"
STATE_DOWN = b"Line state: down\n"
FIRMWARE = b"Firmware version: 3.12.8.83_A60901\n"
DRIVER = b"Driver version: tc3162 dmt 2.8.1.0\n"
UPTIME = re.compile(rb"Line uptime: \d+ s\n")
SHOW = re.compile(rb"Line state: showtime\nModulation: .*\nSNR margin downstream: .*", re.S)
STATS = re.compile(rb"Line state: showtime\nCRC errors downstream: .*", re.S)
DELT_IDLE = b"DELT state: idle\n"
DELT_DATA = re.compile(rb"DELT state: complete\nLoop attenuation: .*", re.S)
RESULT = "linectl_result.txt"


@dataclasses.dataclass
class Expect:
    status: int
    stdout: object = b""       # bytes, or a pattern the whole output must match
    commands: tuple = ()       # records written to the control file, in order
    wan: tuple = ()            # `wan` calls, in order
    stderr: bytes = b""
    tmp: tuple = None          # names left in /tmp afterwards, when checked


def case(args, expect, legacy=None, driver_args=(), id=None):
    return pytest.param([*args], expect, legacy or expect, [*driver_args], id=id or " ".join(args))


def cmd(*texts):
    return tuple(b"linectl " + t.encode() for t in texts)


def run_linectl(tree, tmp_path, args, driver_args=()):
    logs = tmp_path / "logs"
    logs.mkdir()
    # Runs linectl as the management software does, then notes what it
    # left in /tmp in the log directory (which the sandbox shows at
    # /run/kx-dsl).
    script = '"$0" "$@"; status=$?; ls /tmp > /run/kx-dsl/tmp-after; exit $status'
    result = run_in_sandbox(["/bin/sh", "-c", script, tree.linectl, *args], dsl_driver=logs,
                            dsl_driver_args=driver_args)
    return result, logs


def check(result, logs, expect):
    assert result.returncode == expect.status, result.stderr
    if isinstance(expect.stdout, bytes):
        assert result.stdout == expect.stdout
    else:
        assert expect.stdout.fullmatch(result.stdout), result.stdout
    assert result.stderr == expect.stderr
    assert tuple(driver_commands(logs)) == expect.commands
    assert tuple(wan_calls(logs)) == expect.wan
    if expect.tmp is not None:
        left = [n for n in (logs / "tmp-after").read_text().split() if n != checkout_entry("/tmp")]
        assert tuple(left) == expect.tmp


MODULATION_FITS = "a" * 502   # " begin --modulation" and 502 " a" fill 1023 bytes
MODULATION_TOO_LONG = "a" * 503

CASES = [
    # Usage and the command table.
    case([], Expect(0, stderr=USAGE), id="no arguments"),
    case(["help"], Expect(0, stderr=USAGE)),
    case(["foo"], Expect(102, stderr=INVALID)),
    case([""], Expect(102, stderr=INVALID), id="empty command word"),
    case(["configure", "--modulation", "x", "--sra", "maybe"], Expect(0)),
    case(["end", "--up"], Expect(105, b"Too many options\n")),
    case(["version", ""], Expect(0, FIRMWARE + DRIVER, cmd("version")), id="version empty-option"),
    # Parser limits: 24 option records and 24 values each.
    case(["begin", *[""] * 24], Expect(0, commands=cmd(*["begin"] * 24)), id="begin 24 options"),
    case(["begin", *[""] * 25], Expect(105, b"Too many options.\n"), id="begin 25 options"),
    case(["begin", "--up", *["x"] * 24], Expect(0, commands=cmd("begin --up")),
         id="begin --up 24 values"),
    case(["begin", "--up", *["x"] * 25], Expect(103, b"Invalid option\n"),
         id="begin --up 25 values"),
    # Queries.
    case(["fwversion"], Expect(0, FIRMWARE, cmd("fwversion"), tmp=(RESULT,))),
    case(["driverversion"], Expect(0, DRIVER, cmd("driverversion"))),
    case(["uptime"], Expect(0, UPTIME, cmd("uptime"))),
    case(["version", "uptime"], Expect(0, re.compile(re.escape(FIRMWARE + DRIVER) + UPTIME.pattern),
                                       cmd("version", "uptime"))),
    # info.
    case(["info", "--state"], Expect(0, STATE_UP, cmd("info --state"), tmp=(RESULT,))),
    case(["info", "--show"], Expect(0, SHOW, cmd("info --show"))),
    case(["info", "--stats", "--state"], Expect(0, STATS, cmd("info --stats"))),
    case(["info", "--showtime"], Expect(104)),
    case(["info", "--total"], Expect(104)),
    case(["info", "--mode"], Expect(104), legacy=Expect(105, b"Too many options\n")),
    case(["info", "--state", "on"], Expect(104)),
    case(["info"], Expect(104)),
    case(["version", "info", "--showtime"], Expect(104, FIRMWARE + DRIVER, cmd("version"))),
    # delt: its answer is shown once, then removed.
    case(["delt", "--start"], Expect(0, commands=cmd("delt --start"), tmp=())),
    case(["delt", "--status"], Expect(0, DELT_IDLE, cmd("delt --status"), tmp=())),
    case(["delt", "--start", "delt", "--show"],
         Expect(0, DELT_DATA, cmd("delt --start", "delt --show"), tmp=())),
    case(["delt", "--status", "fwversion"],
         Expect(0, DELT_IDLE + FIRMWARE, cmd("delt --status", "fwversion"), tmp=(RESULT,))),
    case(["delt", "--show", "snr"], Expect(104)),
    case(["delt", ""], Expect(104), id="delt empty-option"),
    case(["delt"], Expect(104)),
    # connect and end.
    case(["connect", "--up"], Expect(0, commands=cmd("connect --up"))),
    case(["connect", "--down", "info", "--state"],
         Expect(0, STATE_DOWN, cmd("connect --down", "info --state"))),
    case(["connect", "--up", "now"], Expect(104)),
    case(["connect"], Expect(104)),
    case(["end"], Expect(0, commands=cmd("end"))),
    # begin: each option a command of its own, in the order given.
    case(["begin"], Expect(0)),
    case(["begin", "--up", "--bitswap", "off"], Expect(0, commands=cmd("begin --up",
                                                                       "begin --bitswap off"))),
    case(["begin", "--sra", "on", "", "--bitswap", "on"],
         Expect(0, commands=cmd("begin --sra on", "begin", "begin --bitswap on"))),
    case(["begin", "--up", "--up"], Expect(104, commands=cmd("begin --up"))),
    case(["begin", "--sra", "off", "--sra", "on"], Expect(104, commands=cmd("begin --sra off"))),
    case(["begin", "--bitswap", "maybe"], Expect(104)),
    case(["begin", "--sra"], Expect(104)),
    case(["begin", "--bitswap", "on", "off"], Expect(104)),
    # Modulation letters: some go to the driver, the others to `wan`.
    case(["begin", "--modulation", "ae"], Expect(0, commands=cmd("begin --modulation a e"))),
    case(["begin", "--modulation", "dp"], Expect(0, wan=("ghs set std manual 1 0 0 0 1",))),
    case(["begin", "--modulation", "adtl2pem"], Expect(0, wan=("ghs set std manual 1 1 1 1 1",))),
    case(["begin", "--modulation", "t", "--up", "--modulation", "l"],
         Expect(104, commands=cmd("begin --up"), wan=("ghs set std manual 0 1 0 0 0",))),
    case(["begin", "--modulation", "b"], Expect(0, wan=("ghs set annex b",)), legacy=Expect(104)),
    case(["begin", "--modulation", "ab", "--up"], Expect(0, wan=("ghs set annex b",)),
         legacy=Expect(104)),
    case(["begin", "--modulation", "db", "info", "--state"],
         Expect(0, STATE_UP, cmd("info --state"), wan=("ghs set annex b",)), legacy=Expect(104)),
    case(["begin", "--modulation", "dx"], Expect(104)),
    case(["begin", "--modulation"], Expect(104)),
    case(["begin", "--modulation", "a", "e"], Expect(104)),
    case(["begin", "--modulation", MODULATION_FITS],
         Expect(0, commands=cmd("begin --modulation" + " a" * 502)), id="begin modulation 502"),
    case(["begin", "--modulation", MODULATION_TOO_LONG], Expect(104), id="begin modulation 503"),
    # The control file missing, unwritable, or refusing the write.
    case(["info", "--state"], Expect(1, OPEN_FAIL), driver_args=["--readonly"],
         id="readonly info --state"),
    case(["begin", "--up"], Expect(1, OPEN_FAIL), driver_args=["--readonly"],
         id="readonly begin --up"),
    case(["begin", "--modulation", "p"], Expect(0, wan=("ghs set std manual 0 0 0 0 1",)),
         driver_args=["--readonly"], id="readonly begin --modulation p"),
    case(["delt", "--start"], Expect(1, OPEN_FAIL + b"start adsl delt fail.\n"),
         driver_args=["--no-control"], id="no-control delt --start"),
    case(["connect", "--down"], Expect(1, OPEN_FAIL), driver_args=["--no-control"],
         id="no-control connect --down"),
    case(["end"], Expect(1, b"write /proc/tc3162/tcci_cmd fail\n"), driver_args=["--fail-writes"],
         id="failing end"),
]


@pytest.mark.parametrize("args, current, legacy, driver_args", CASES)
def test_linectl(tree, tmp_path, args, current, legacy, driver_args):
    result, logs = run_linectl(tree, tmp_path, args, driver_args)
    check(result, logs, legacy if tree.legacy else current)


@pytest.mark.parametrize("args", [["version"], ["delt", "--status"]])
def test_without_driver(tree, args):
    """A gateway whose DSL driver is not loaded has no /proc/tc3162."""
    result = run_in_sandbox([tree.linectl, *args])
    assert (result.returncode, result.stdout, result.stderr) == (1, OPEN_FAIL, b"")


def test_control_file_is_opened_as_for_writing_a_new_file(tree):
    """The control file is opened as a stream opened with mode "w" would
    be: where its directory takes new files (a tmpfs laid over /proc), the
    first command creates it. The sanitizer tree still finds its process's
    own entries through /proc/self."""
    script = ('mkdir /tmp/proc && mount --bind /proc /tmp/proc && mount -t tmpfs none /proc'
              ' && ln -s /tmp/proc/self /proc/self && mkdir /proc/tc3162'
              ' && "$0" end connect --up;'
              ' status=$?; cat /proc/tc3162/tcci_cmd; exit $status')
    result = run_in_sandbox(["/bin/sh", "-c", script, tree.linectl])
    assert (result.returncode, result.stdout, result.stderr) == (0, b"linectl connect --up", b"")
