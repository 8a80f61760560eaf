"""Times full async_chat runs against its plain-Python twin, a coroutine
function of the same algorithm (bench/twins.py), and compares the memory
that suspended runs hold.

Both sides use the same fakes: an `async_call_api` whose result is already
there (a finished Future: awaiting it gives the response without yielding),
the same `_extract_chat_content` and `_build_chat_payload`, and an
`asyncio.sleep` that returns at once. The Python coroutine looks every
module name up as a global at each use, like the native one; progress lines
go to os.devnull in both. Printed: time per run driven by send(None), awaited
in a loop inside a native coroutine, and under an event loop with gather of
N runs, each the median of rounds that take the two sides in turns
(bench/timing.py); bytes per run suspended in async_call_api (tracemalloc).

    python bench/bench_chat.py [--rounds N] [--number N] [--gather N] [--suspended N]
"""
import argparse
import asyncio
import gc
import operator
import os
import sys
import tracemalloc
import types

from timing import compare, timed
import twins
from vesk_llms.providers import chatport

GOOD = {"choices": [{"message": {"content": "hello"}}]}
BAD = {"error": "overloaded", "status": 503}


def pick_extract():
    """The module's own extraction where it works on these responses, else a
    stand-in that behaves the same on them. Both sides use the one chosen."""
    real = chatport._extract_chat_content
    try:
        if real(GOOD) == "hello":
            try:
                real(BAD)
            except chatport.LLMChatError:
                return real, "the module's _extract_chat_content"
    except Exception:  # noqa: BLE001 - not implemented yet
        pass
    choices = operator.itemgetter("choices")

    def extract(response):
        if "error" in response:
            raise chatport.LLMChatError(response["error"])
        return choices(response)[0]["message"]["content"]

    return extract, "a stand-in _extract_chat_content"


class Bench:
    """The two coroutine functions and the fakes both of them see."""

    def __init__(self, extract):
        self.extract = extract
        self.native = chatport.async_chat
        # The twin's module names: the same callables as the native run's.
        self.globals = {
            "__name__": "baseline",
            "_build_chat_payload": chatport._build_chat_payload,
            "llm_postprocess": chatport.llm_postprocess,
            "LLMChatError": chatport.LLMChatError,
        }
        self.python = twins.bound(twins.async_chat, self.globals)

    def use_loop(self, loop):
        """Fakes made of futures of `loop`: finished ones give their value
        without yielding, the pending one keeps a run waiting."""
        def done(value):
            fut = loop.create_future()
            fut.set_result(value)
            return fut

        self.good, self.bad, self.slept = done(GOOD), done(BAD), done(None)
        self.pending = loop.create_future()
        self.response = self.good
        names = {
            "async_call_api": lambda url, *, headers, payload: self.response,
            "_extract_chat_content": self.extract,
            "asyncio": types.SimpleNamespace(sleep=lambda delay: self.slept),
        }
        for name, value in names.items():
            setattr(chatport, name, value)
        self.globals.update(names)


def run_once(f, max_tries):
    coro = f("Hello", max_tries=max_tries)
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    except chatport.LLMChatError as exc:
        return exc
    raise AssertionError("the run yielded")


def time_send_loop(bench, opts):
    rows = []
    for name, response, number in (("success", bench.good, opts.number),
                                   ("3 failed attempts", bench.bad, opts.number // 3)):
        bench.response = response
        a, b = run_once(bench.native, 3), run_once(bench.python, 3)
        cause_a, cause_b = getattr(a, "__cause__", None), getattr(b, "__cause__", None)
        if repr(a) != repr(b) or repr(cause_a) != repr(cause_b):
            sys.exit("results differ (%s): %r != %r" % (name, a, b))
        times = compare({"native": timed("run(f, 3)", number, run=run_once, f=bench.native),
                         "python": timed("run(f, 3)", number, run=run_once, f=bench.python)},
                        opts.rounds)
        rows.append(("send(None), " + name, times["native"], times["python"]))
    bench.response = bench.good
    return rows


def time_await_loop(bench, opts):
    """Runs awaited one after another inside one native coroutine, stepped
    by send(None): the way an application awaits them, without a
    StopIteration object per run."""
    async def many(f, n):
        for _ in range(n):
            await f("Hello")

    def drive(f, n):
        try:
            many(f, n).send(None)
        except StopIteration:
            pass

    n = opts.number
    times = compare({"native": timed("drive(f, n)", 1, drive=drive, f=bench.native, n=n),
                     "python": timed("drive(f, n)", 1, drive=drive, f=bench.python, n=n)},
                    opts.rounds)
    return "await in a loop, success", times["native"] / n, times["python"] / n


def time_shared(bench, opts):
    """The work that both sides do alike in a successful run, called from here."""
    env = {"b": bench, "build": chatport._build_chat_payload, "extract": bench.extract,
           "api": chatport.async_call_api, "GOOD": GOOD}
    stmt = ("print('LLM chat completed successfully on attempt 1');"
            "p = build('Hello', model='qwen3.7-plus', temperature=0.1, enable_thinking=False);"
            "api(None, headers={}, payload=p);"
            "extract(GOOD)")
    return compare({"shared": timed(stmt, opts.number, **env)}, opts.rounds)["shared"]


def time_gather(bench, opts):
    async def main(f):
        results = await asyncio.gather(*[f("Hello") for _ in range(opts.gather)])
        assert results[-1] == ("hello", GOOD)

    def on_fresh_loop(f):
        """A sampler: the best of three gathers on a new event loop, per run."""
        def sample():
            loop = asyncio.new_event_loop()
            bench.use_loop(loop)
            try:
                gather = timed(lambda: loop.run_until_complete(main(f)), 1)
                return min(gather() for _ in range(3)) / opts.gather
            finally:
                loop.close()

        return sample

    times = compare({"native": on_fresh_loop(bench.native),
                     "python": on_fresh_loop(bench.python)}, opts.rounds)
    return "asyncio gather of %d runs" % opts.gather, times["native"], times["python"]


def suspended_bytes(bench, f, count):
    """Bytes that `count` runs hold while they wait inside async_call_api."""
    bench.response = bench.pending
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    runs = []
    for _ in range(count):
        coro = f("Hello")
        assert coro.send(None) is bench.pending
        bench.pending._asyncio_future_blocking = False  # as a Task would, so the next run may await it
        runs.append(coro)
    gc.collect()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    size = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    for coro in runs:
        coro.close()
    bench.response = bench.good
    return (size - sys.getsizeof(runs)) / count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--number", type=int, default=60_000)
    parser.add_argument("--gather", type=int, default=2_000)
    parser.add_argument("--suspended", type=int, default=10_000)
    opts = parser.parse_args()

    extract, extract_note = pick_extract()
    bench = Bench(extract)
    real_stdout = sys.stdout
    with open(os.devnull, "w") as null:
        sys.stdout = null
        try:
            loop = asyncio.new_event_loop()
            bench.use_loop(loop)
            rows = time_send_loop(bench, opts)
            rows.append(time_await_loop(bench, opts))
            shared = time_shared(bench, opts)
            memory = [suspended_bytes(bench, f, opts.suspended) for f in (bench.native, bench.python)]
            loop.close()
            rows.append(time_gather(bench, opts))
        finally:
            sys.stdout = real_stdout

    print("fakes: finished Futures as response and pause, %s" % extract_note)
    print("%-36s %10s %10s %9s" % ("time per run", "native us", "python us", "speed-up"))
    for name, n, p in rows:
        print("%-36s %10.2f %10.2f %8.2fx" % (name, n * 1e6, p * 1e6, p / n))
    print("of which both do alike (print, payload builder, fake call, extraction): %.2f us"
          % (shared * 1e6))
    n, p = memory
    print("memory of %d runs waiting in async_call_api: native %.0f B/run, python %.0f B/run,"
          " native/python %.2f" % (opts.suspended, n, p, n / p))


if __name__ == "__main__":
    main()
