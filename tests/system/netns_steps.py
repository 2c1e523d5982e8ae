"""Runs inside a network namespace of its own (the caller starts it under
`unshare -n`, with -m when the steps mount): brings up the links the
request's "setup" lines make, runs each step and prints one JSON report,
a list of {status, stdout, stderr}, on standard output.

usage: netns_steps.py REQUEST_JSON

"setup" is a list of shell lines run with sh -e before any step (a failing
line ends the run with status 2 and its message). "steps" is a list of
argument lists; a step given as a text is run through sh -c. "env" adds to
the steps' environment."""
import json
import os
import subprocess
import sys


def main():
    request = json.loads(sys.argv[1])
    setup = "\n".join(request.get("setup", []))
    if setup:
        r = subprocess.run(["sh", "-ec", setup], capture_output=True)
        if r.returncode != 0:
            sys.stderr.write("netns_steps: setup failed: " + r.stderr.decode("latin-1"))
            sys.exit(2)
    env = dict(os.environ, **request.get("env", {}))
    report = []
    for step in request["steps"]:
        argv = ["sh", "-c", step] if isinstance(step, str) else step
        r = subprocess.run(argv, capture_output=True, env=env, timeout=60)
        report.append({"status": r.returncode, "stdout": r.stdout.decode("latin-1"),
                       "stderr": r.stderr.decode("latin-1")})
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()
