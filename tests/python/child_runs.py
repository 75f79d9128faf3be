"""Runs calls in a child interpreter: under Ctrl-C, or under a memory limit.

A crash, a hang or a machine-sized allocation would take the test run down
with it, so the call runs in its own process, and every wait on a child has a
deadline.

How fast a call stops for Ctrl-C is timed by the child itself: it notes the
moment it caught KeyboardInterrupt on the system's monotonic clock, which the
parent read just before sending the signal. Process start-up and exit, and
waiting for other children, are not part of the figure, so a loaded machine
cannot make a prompt engine look slow.
"""
import os
import re
import select
import signal
import subprocess
import sys
import textwrap
import time

_CAUGHT = re.compile(r"^ctrl-c caught at (\S+)$", re.MULTILINE)

# The child sets up, says so, waits for the word to start, then runs the
# call. It says so again inside the try, so the signal, sent only after that,
# can never land outside it. Python leaves SIGINT ignored when it starts with
# it ignored (as a background job of a script does), so the child restores
# the KeyboardInterrupt handler itself.
_CTRL_C_PRELUDE = ("import signal as _signal, sys as _sys, time as _time\n"
                   "_signal.signal(_signal.SIGINT, _signal.default_int_handler)\n")
_CTRL_C_RUN = """
print('ready', flush=True)
_sys.stdin.readline()
try:
    print('started', flush=True)
    {call}
    print('finished')
except KeyboardInterrupt:
    _caught = _time.monotonic()
    print('interrupted')
    print('ctrl-c caught at', repr(_caught), file=_sys.stderr)
"""


def _env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def read_until(stream, pattern, deadline):
    """Reads a child's pipe until `pattern` (bytes or a compiled bytes regex)
    shows up, the pipe ends or the monotonic `deadline` passes. Reads the file
    descriptor directly, so a later communicate() sees everything after it.
    Returns (found, bytes read)."""
    fd = stream.fileno()
    seen = b""
    while True:
        if (pattern.search(seen) if hasattr(pattern, "search") else pattern in seen):
            return True, seen
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return False, seen
        chunk = os.read(fd, 65536)
        if not chunk:
            return False, seen
        seen += chunk


def _stop(child):
    if child.poll() is None:
        child.kill()
    child.wait()


def ctrl_c_runs(cases, delay=0.5, timeout=60):
    """Runs each (setup, call) case in its own child: every setup first, then
    all calls at once, each sent SIGINT `delay` seconds after it started.
    `setup` is a script, `call` a Python statement.

    Returns per case (report, seconds). The report is "interrupted"
    (KeyboardInterrupt), "finished", "timeout", "setup failed: ..." or
    "exit <code>: <stderr>" when the child died otherwise, after anything the
    call printed. `seconds` runs from the signal to the child catching
    KeyboardInterrupt (None when it did not). `timeout` bounds the setups
    together and, separately, the calls together."""
    children = []
    try:
        for setup, call in cases:
            script = _CTRL_C_PRELUDE + textwrap.dedent(setup) + _CTRL_C_RUN.replace("{call}", call)
            children.append(subprocess.Popen([sys.executable, "-c", script], env=_env(), stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        reports = [None] * len(children)
        deadline = time.monotonic() + timeout
        for i, child in enumerate(children):
            ready, seen = read_until(child.stdout, b"ready\n", deadline)
            if not ready or seen != b"ready\n":
                _stop(child)
                err = child.stderr.read().decode(errors="replace")
                reports[i] = f"setup failed: {seen!r} {err[-2000:]}"
        started = [child for i, child in enumerate(children) if reports[i] is None]
        for child in started:
            try:
                child.stdin.write(b"go\n")
                child.stdin.flush()
            except BrokenPipeError:  # died after setup: communicate() reports it
                pass
        # What a call printed before the signal, read along with "started".
        early = {}
        deadline = time.monotonic() + timeout
        for i, child in enumerate(children):
            if reports[i] is None:
                began, seen = read_until(child.stdout, b"started\n", deadline)
                if not began or not seen.startswith(b"started\n"):
                    _stop(child)
                    reports[i] = f"did not start: {seen!r} {child.stderr.read().decode(errors='replace')[-2000:]}"
                early[child] = seen[len(b"started\n"):]
        started = [child for i, child in enumerate(children) if reports[i] is None]
        time.sleep(delay)
        sent = {}
        for child in started:
            sent[child] = time.monotonic()
            child.send_signal(signal.SIGINT)
        deadline = time.monotonic() + timeout
        results = []
        for child, report in zip(children, reports):
            if report is not None:
                results.append((report, None))
                continue
            try:
                out, err = child.communicate(timeout=max(deadline - time.monotonic(), 0.01))
            except subprocess.TimeoutExpired:
                results.append(("timeout", None))
                continue
            out, err = (early[child] + out).decode(errors="replace"), err.decode(errors="replace")
            caught = _CAUGHT.search(err)
            seconds = float(caught.group(1)) - sent[child] if caught else None
            if child.returncode != 0:
                results.append((f"exit {child.returncode}: {err[-2000:]}", seconds))
            else:
                results.append((out.strip(), seconds))
        return results
    finally:
        for child in children:
            _stop(child)
            for pipe in (child.stdin, child.stdout, child.stderr):
                pipe.close()


def ctrl_c_run(setup, call, delay=0.5, timeout=60):
    """ctrl_c_runs for one case: its (report, seconds from signal to catch)."""
    return ctrl_c_runs([(setup, call)], delay, timeout)[0]


def outcome_of_ctrl_c(setup, call, delay=0.5, timeout=60):
    """The report of ctrl_c_run: "interrupted", "finished", "timeout", ..."""
    return ctrl_c_run(setup, call, delay, timeout)[0]


def run_with_address_space_limit(script, limit_bytes, timeout=120):
    """Runs `script` in a child whose address space is capped at `limit_bytes`;
    returns its stripped standard output ("exit <code>: <stderr>" on failure)."""
    prelude = ("import resource\n"
               f"resource.setrlimit(resource.RLIMIT_AS, ({limit_bytes}, resource.RLIM_INFINITY))\n")
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], env=_env(), capture_output=True,
                          text=True, timeout=timeout)
    if done.returncode != 0:
        return f"exit {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout.strip()


def run_with_address_space_headroom(setup, script, headroom_bytes, timeout=120):
    """Runs `setup` in a child, then caps the child's address space at what it
    has mapped so far plus `headroom_bytes` (so that what setup mapped, such
    as a device driver, does not count) and runs `script`; returns the
    stripped standard output ("exit <code>: <stderr>" on failure)."""
    cap = ("\nimport resource\n"
           "_mapped = int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) * 1024\n"
           f"resource.setrlimit(resource.RLIMIT_AS, (_mapped + {headroom_bytes}, resource.RLIM_INFINITY))\n")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(setup) + cap + textwrap.dedent(script)], env=_env(),
                          capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        return f"exit {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout.strip()
