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


def ctrl_c_outcomes(cases, delay=0.5, deadline=60):
    """Runs each (setup, call) of `cases` in its own child, all at once; each
    child gets SIGINT `delay` seconds after it is ready, and all must end
    within `deadline` seconds of the last signal. Returns one (report,
    seconds) per case: the report as outcome_of_ctrl_c gives it, and the
    time from the signal to the child's own catch of KeyboardInterrupt
    (None when it did not catch one)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    children = []
    for setup, call in cases:
        script = (textwrap.dedent(setup) + "\nimport time as _t\nprint('ready', flush=True)\n"
                  "try:\n    " + call + "\n    print('finished')\n"
                  "except KeyboardInterrupt:\n    print(f'interrupted@{_t.time()!r}')\n")
        children.append(subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True))
    reports = [None] * len(children)
    sent = [None] * len(children)
    try:
        for i, child in enumerate(children):
            line = child.stdout.readline()
            if line != "ready\n":
                child.kill()
                reports[i] = (f"setup failed: {line!r} {child.communicate()[1]}", None)
                continue
            sent[i] = time.time() + delay
        for i, child in enumerate(children):
            if reports[i] is None:
                time.sleep(max(0.0, sent[i] - time.time()))
                sent[i] = time.time()
                child.send_signal(signal.SIGINT)
        end = time.time() + deadline
        for i, child in enumerate(children):
            if reports[i] is not None:
                continue
            try:
                out, err = child.communicate(timeout=max(0.1, end - time.time()))
            except subprocess.TimeoutExpired:
                reports[i] = ("timeout", None)
                continue
            if child.returncode != 0:
                reports[i] = (f"exit {child.returncode}: {err[-2000:]}", None)
                continue
            lines, seconds = [], None
            for line in out.strip().splitlines():
                if line.startswith("interrupted@"):
                    seconds = float(line.split("@", 1)[1]) - sent[i]
                    line = "interrupted"
                lines.append(line)
            reports[i] = ("\n".join(lines), seconds)
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    return reports


def run_with_address_space_headroom(setup, script, headroom_bytes, timeout=120):
    """Runs `setup` in a child, then caps the child's address space at what it
    has mapped so far plus `headroom_bytes` (so that what setup mapped, such
    as a device driver, does not count) and runs `script`; returns the
    stripped standard output ("exit <code>: <stderr>" on failure)."""
    cap = ("\nimport resource\n"
           "_mapped = int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) * 1024\n"
           f"resource.setrlimit(resource.RLIMIT_AS, (_mapped + {headroom_bytes}, resource.RLIM_INFINITY))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(setup) + cap + textwrap.dedent(script)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        return f"exit {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout.strip()
