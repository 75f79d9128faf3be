"""Runs calls in a child interpreter: under Ctrl-C, or under a memory limit.

A crash, a hang or a machine-sized allocation would take the test run down
with it, so the call runs in its own process with a timeout.
"""
import os
import signal
import subprocess
import sys
import textwrap
import time


def outcome_of_ctrl_c(setup, call, delay=0.5, timeout=60):
    """Runs `setup`, then `call` (a Python expression) in a child; SIGINT
    arrives `delay` seconds into the call. Returns the child's report:
    "interrupted" (KeyboardInterrupt), "finished", "timeout", or
    "exit <code>: <stderr>" when the child died otherwise."""
    script = (textwrap.dedent(setup) + "\nprint('ready', flush=True)\n"
              "try:\n    " + call + "\n    print('finished')\n"
              "except KeyboardInterrupt:\n    print('interrupted')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline()
        if line != "ready\n":
            child.kill()
            return f"setup failed: {line!r} {child.communicate()[1]}"
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            return "timeout"
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if child.returncode != 0:
        return f"exit {child.returncode}: {err[-2000:]}"
    return out.strip()


def run_with_address_space_limit(script, limit_bytes, timeout=120):
    """Runs `script` in a child whose address space is capped at `limit_bytes`;
    returns its stripped standard output ("exit <code>: <stderr>" on failure)."""
    prelude = ("import resource\n"
               f"resource.setrlimit(resource.RLIMIT_AS, ({limit_bytes}, resource.RLIM_INFINITY))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], env=env, capture_output=True,
                          text=True, timeout=timeout)
    if done.returncode != 0:
        return f"exit {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout.strip()
