"""Instructions a call of the smallest calls, counted by callgrind.

Each case calls its function N times from a C loop (bench/floor_driver.c,
built here with the interpreter's compiler settings), and callgrind counts
only what runs inside that loop (--toggle-collect), after a warm-up of the
same calls that is not counted, with a fixed hash seed. Printed:
instructions a call for each case, and the size of an async_chat coroutine
object (with its GC header).

The async_chat run is driven by send(None) from the loop, in two settings.
"run": its async_call_api returns a finished Future, so the run returns at
its first send, and its progress line goes to a print that does nothing
(bound before chatport is imported, as chatport takes print at import): the
run's own work. "run-host": async_call_api is a Python coroutine function
returning the answer and the progress line goes through the host's print
to a text file on os.devnull: the run as an application sees it.

    python bench/bench_floor.py [--number N] [--case NAME ...]

Needs valgrind. Run it with the interpreter whose installed build is to be
measured (e.g. an earlier build's virtual environment, for a comparison).
"""
import argparse
import os
import re
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
GOOD = {"choices": [{"message": {"content": "hello"}}]}
CASES = ["payload", "extract", "run", "run-host", "normalize"]


def build_driver(directory):
    """floor_driver built into `directory`, with the interpreter's own
    compiler and flags for extension modules."""
    cc = sysconfig.get_config_var("CC") or "cc"
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    target = Path(directory) / ("floor_driver" + suffix)
    cmd = cc.split() + ["-shared", "-fPIC", "-O2", "-I", sysconfig.get_paths()["include"],
                        str(HERE / "floor_driver.c"), "-o", str(target)]
    subprocess.run(cmd, check=True)
    return target


def prepare(case):
    """(function, args, kwargs, is a run) for one case, in the child."""
    import builtins

    import floor_driver

    if case != "run-host":
        builtins.print = floor_driver.noop  # before chatport takes it
    from vesk_llms.postprocessing import tagsmith
    from vesk_llms.providers import chatport

    if case == "payload":
        return (chatport._build_chat_payload, ("hello",),
                dict(model="m", temperature=0.1, enable_thinking=False), False)
    if case == "extract":
        return chatport._extract_chat_content, (GOOD,), {}, False
    if case == "run":
        import asyncio

        loop = asyncio.new_event_loop()
        done = loop.create_future()
        done.set_result(GOOD)
        floor_driver.set_returned(done)
        chatport.async_call_api = floor_driver.returner
        return chatport.async_chat, ("hello",), {}, True
    if case == "run-host":

        async def call_api(url, headers=None, payload=None):
            return GOOD

        sys.stdout = open(os.devnull, "w", encoding="utf-8")
        chatport.async_call_api = call_api
        return chatport.async_chat, ("hello",), {}, True
    if case == "normalize":

        class Searcher:
            def similarity_search(self, query, topk):
                raise AssertionError("every value is allowed: no search")

        result = {"name": "ACME", "industry": "Finance", "region": "EU"}
        labels = {"industry": ["Finance", "Retail"], "region": ["EU", "US"]}
        maps = {"industry": Searcher(), "region": Searcher()}
        return (tagsmith.normalize_result_labels, (result, labels, ["industry", "region"], maps),
                {}, False)
    raise SystemExit("unknown case %r" % case)


def child(case, number):
    import floor_driver

    f, args, kwargs, runs = prepare(case)
    floor_driver.loop(f, args, kwargs, 200, runs, False)  # warm-up, not counted
    floor_driver.loop(f, args, kwargs, number, runs, True)


def coroutine_size():
    from vesk_llms.providers import chatport

    coro = chatport.async_chat("hello")
    size = sys.getsizeof(coro)
    coro.close()
    return size


def callgrind_count(script, child_args, number, path):
    """Instructions a call of the driver's measured loop that `script`
    --child `child_args` --number `number` runs under callgrind (only
    floor_measured_* counted), with the folders `path` in front of
    PYTHONPATH."""
    with tempfile.TemporaryDirectory() as out_dir:
        out = os.path.join(out_dir, "callgrind.out")
        # A fixed hash seed: the probes of the dict lookups, and so the
        # counts, would change from one process to the next otherwise.
        path = [str(p) for p in path] + [
            p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        env = dict(os.environ, PYTHONHASHSEED="0", PYTHONPATH=os.pathsep.join(path))
        subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=floor_measured_*",
                        "--callgrind-out-file=" + out, sys.executable, str(script), "--child",
                        *child_args, "--number", str(number)],
                       check=True, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        text = Path(out).read_text()
    match = re.search(r"^(?:summary|totals):\s*(\d+)", text, re.M)
    return int(match.group(1)) / number


def count(case, number, driver_dir):
    return callgrind_count(__file__, [case], number, [driver_dir])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--number", type=int, default=2000)
    parser.add_argument("--case", action="append", choices=CASES)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        child(options.child, options.number)
        return
    print("python %s, %d calls a case" % (sys.version.split()[0], options.number))
    with tempfile.TemporaryDirectory() as driver_dir:
        build_driver(driver_dir)
        for case in options.case or CASES:
            print("  %-10s %8.0f instructions a call" % (case, count(case, options.number,
                                                                     driver_dir)))
    print("  coroutine  %8d bytes (sys.getsizeof, GC header included)" % coroutine_size())


if __name__ == "__main__":
    main()
