"""Times full async_chat runs against a plain-Python coroutine function of
the same algorithm, and compares the memory that suspended runs hold.

Both sides use the same fakes: an `async_call_api` whose result is already
there (a finished Future: awaiting it gives the response without yielding),
the same `_extract_chat_content` and `_build_chat_payload`, and an
`asyncio.sleep` that returns at once. The Python coroutine looks every
module name up as a global at each use, like the native one; progress lines
go to os.devnull in both. Printed: time per run driven by send(None), awaited
in a loop inside a native coroutine, and under an event loop with gather of
N runs; bytes per run suspended in async_call_api (tracemalloc).

    python bench/bench_chat.py [--rounds N] [--number N] [--gather N] [--suspended N]
"""
import argparse
import asyncio
import gc
import operator
import os
import sys
import timeit
import tracemalloc
import types

from vesk_llms.providers import chatport

BASELINE_SOURCE = '''
async def async_chat(prompt, *, temperature=0.1, enable_thinking=False, max_tries=3,
                     api_key=None, llm_url=None, model_name="qwen3.7-plus", is_format=False):
    # The call's conversions and checks (the native call does them before the run).
    if type(temperature) is not float:
        temperature = float(temperature)
    enable_thinking = True if enable_thinking else False
    if type(max_tries) is not int:
        max_tries = int(max_tries)
    is_format = True if is_format else False
    if type(prompt) is not str:
        raise TypeError("prompt")
    if api_key is not None and type(api_key) is not str:
        raise TypeError("api_key")
    if llm_url is not None and type(llm_url) is not str:
        raise TypeError("llm_url")
    if type(model_name) is not str:
        raise TypeError("model_name")
    if prompt == "":
        raise ValueError("prompt 不能为空")
    if max_tries < 1:
        raise ValueError("MAX_TRIES 必须大于等于 1")
    headers = {"Authorization": f"Bearer {api_key}", "Content-Type": "application/json"}
    payload = _build_chat_payload(prompt, model=model_name, temperature=temperature,
                                  enable_thinking=enable_thinking)
    last_error = None
    for attempt in range(max_tries):
        try:
            response = await async_call_api(llm_url, headers=headers, payload=payload)
            content = _extract_chat_content(response)
            if is_format:
                content = llm_postprocess(content)
            print("LLM chat completed successfully on attempt %s" % (attempt + 1))
            return content, response
        except LLMChatError as exc:
            last_error = exc
            print(f"LLM chat failed on attempt {attempt + 1}/{max_tries}: {exc}")
            if attempt + 1 >= max_tries:
                break
            retry_delay = min(2 ** attempt, 8)
            await asyncio.sleep(retry_delay)
    raise LLMChatError(f"LLM chat failed after {max_tries} attempts") from last_error
'''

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
        self.globals = {
            "__name__": "baseline",
            "_build_chat_payload": chatport._build_chat_payload,
            "llm_postprocess": chatport.llm_postprocess,
            "LLMChatError": chatport.LLMChatError,
        }
        exec(compile(BASELINE_SOURCE, "<baseline>", "exec"), self.globals)
        self.python = self.globals["async_chat"]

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
        if repr(a) != repr(b) or repr(getattr(a, "__cause__", None)) != repr(getattr(b, "__cause__", None)):
            sys.exit("results differ (%s): %r != %r" % (name, a, b))
        best = {bench.native: [], bench.python: []}
        for _ in range(opts.rounds):  # interleaved, so drift hits both
            for f in best:
                t = timeit.Timer("run(f, 3)", globals={"run": run_once, "f": f})
                best[f].append(t.timeit(number) / number)
        rows.append(("send(None), " + name, min(best[bench.native]), min(best[bench.python])))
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

    best = {bench.native: [], bench.python: []}
    for _ in range(opts.rounds):
        for f in best:
            t = timeit.Timer("drive(f, n)", globals={"drive": drive, "f": f, "n": opts.number})
            best[f].append(t.timeit(1) / opts.number)
    return "await in a loop, success", min(best[bench.native]), min(best[bench.python])


def time_shared(bench, opts):
    """The work that both sides do alike in a successful run, called from here."""
    env = {"b": bench, "build": chatport._build_chat_payload, "extract": bench.extract,
           "api": chatport.async_call_api, "GOOD": GOOD}
    stmt = ("print('LLM chat completed successfully on attempt 1');"
            "p = build('Hello', model='qwen3.7-plus', temperature=0.1, enable_thinking=False);"
            "api(None, headers={}, payload=p);"
            "extract(GOOD)")
    return min(timeit.Timer(stmt, globals=env).repeat(opts.rounds, opts.number)) / opts.number


def time_gather(bench, opts):
    async def main(f):
        results = await asyncio.gather(*[f("Hello") for _ in range(opts.gather)])
        assert results[-1] == ("hello", GOOD)

    best = {bench.native: [], bench.python: []}
    for _ in range(opts.rounds):
        for f in best:
            loop = asyncio.new_event_loop()
            bench.use_loop(loop)
            best[f].append(min(timeit.repeat(lambda: loop.run_until_complete(main(f)),
                                             number=1, repeat=3)) / opts.gather)
            loop.close()
    name = "asyncio gather of %d runs" % opts.gather
    return name, min(best[bench.native]), min(best[bench.python])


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
