"""Chat requests per second over loopback: async_chat (through vesk_http)
beside a bare aiohttp loop, on asyncio and on uvloop, at several
concurrencies, in one run.

A local OpenAI-compatible server runs in separate processes (aiohttp.web on
uvloop when available, several workers sharing the port with SO_REUSEPORT)
and answers every request with the same chat completion, so the figures
measure the client side. The client is this one process; with
``--pin-client`` (the default when the machine has at least three cores) it
runs on one core and the server workers on the others. For every client
loop and concurrency the clients make the same number of requests on a
fresh event loop each; rounds alternate between the clients
(bench/timing.py), and the script prints the req/s and CPU per request of
each round, the median of each client and the median of its ratios against
the bare aiohttp loop of the same round (one ``ClientSession``,
``session.post`` with ``json=`` and ``await resp.json()``).

    python bench/bench_http.py [--requests N] [--concurrency N ...] [--rounds N]
                               [--server-procs N] [--loops asyncio uvloop]
                               [--call-api] [--sdk] [--baseline DIR] [--no-pin-client]

``--baseline DIR`` times, beside the others, the async_call_api of the
vesk_http package in DIR (an earlier checkout), imported as
vesk_http_baseline.

With ``--memory ROUNDS`` it measures instead what a load leaves behind: the
same process makes ROUNDS runs of ``--requests`` calls of
vesk_http.async_call_api at ``--concurrency`` (one figure, e.g. 20000 and
1000), each on a fresh event loop ended with ``aclose()``, and prints after
each run the process's RSS, its peak, and the memory Python has allocated
(tracemalloc, from the second run on), then the lines whose allocations
grew most between the second run and the last: memory that stays per
request shows as growth there.
"""

import argparse
import asyncio
import contextlib
import json
import multiprocessing
import os
import socket
import statistics
import sys
import time

import vesk_http
from timing import compare
from vesk_llms.providers.chatport import async_chat

API_KEY = "sk-bench-0000"
MODEL = "qwen3.7-plus"
PROMPT = "Say hello in one short sentence."
CONTENT = "Hello! Nice to meet you."
PATH = "/v1/chat/completions"

COMPLETION = json.dumps(
    {
        "id": "chatcmpl-bench",
        "object": "chat.completion",
        "created": 1700000000,
        "model": MODEL,
        "choices": [
            {
                "index": 0,
                "message": {"role": "assistant", "content": CONTENT},
                "finish_reason": "stop",
            }
        ],
        "usage": {"prompt_tokens": 9, "completion_tokens": 7, "total_tokens": 16},
    }
).encode("utf-8")

BARE = "aiohttp bare loop"


# -- the server (child processes) -------------------------------------------


def _serve(port, ready, cpus):
    if cpus:
        os.sched_setaffinity(0, cpus)
    from aiohttp import web

    async def chat_completions(request):
        await request.read()
        return web.Response(body=COMPLETION, content_type="application/json")

    async def main():
        app = web.Application()
        app.router.add_post(PATH, chat_completions)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", port, reuse_port=True, backlog=1024)
        await site.start()
        ready.set()
        await asyncio.Event().wait()

    try:
        import uvloop
    except ImportError:
        asyncio.run(main())
    else:
        uvloop.run(main())


@contextlib.contextmanager
def local_server(procs, cpus=None):
    # Reserve a port that the workers can all bind with SO_REUSEPORT.
    reserve = socket.socket()
    reserve.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    reserve.bind(("127.0.0.1", 0))
    port = reserve.getsockname()[1]
    ctx = multiprocessing.get_context("spawn")
    workers = []
    try:
        for _ in range(procs):
            ready = ctx.Event()
            worker = ctx.Process(target=_serve, args=(port, ready, cpus), daemon=True)
            worker.start()
            workers.append((worker, ready))
        for worker, ready in workers:
            if not ready.wait(30):
                raise RuntimeError("the bench server did not start")
        yield f"http://127.0.0.1:{port}"
    finally:
        for worker, _ in workers:
            worker.terminate()
        for worker, _ in workers:
            worker.join(10)
        reserve.close()


# -- the clients -------------------------------------------------------------
# Each client is a coroutine function that makes its resources on the
# running loop and returns (call, close).


def chat_request():
    """What one chat request needs, built anew for each request as
    async_chat builds it: the headers and the body."""
    headers = {"Authorization": "Bearer " + API_KEY, "Content-Type": "application/json"}
    payload = {
        "model": MODEL,
        "messages": [{"role": "user", "content": PROMPT}],
        "enable_thinking": False,
        "temperature": 0.1,
    }
    return headers, payload


def client_async_chat(base):
    url = base + PATH

    async def setup():
        async def call():
            answer, _ = await async_chat(
                PROMPT, api_key=API_KEY, llm_url=url, model_name=MODEL,
                temperature=0.1, max_tries=1,
            )
            if answer != CONTENT:
                raise AssertionError(f"unexpected answer {answer!r}")

        return call, vesk_http.aclose if hasattr(vesk_http, "aclose") else None

    return setup


def client_call_api(base):
    url = base + PATH

    async def setup():
        async def call():
            headers, payload = chat_request()
            response = await vesk_http.async_call_api(url, headers=headers, payload=payload)
            answer = response["choices"][0]["message"]["content"]
            if answer != CONTENT:
                raise AssertionError(f"unexpected answer {answer!r}")

        return call, vesk_http.aclose if hasattr(vesk_http, "aclose") else None

    return setup


def load_baseline(directory):
    """The vesk_http package under ``directory`` (another checkout, say),
    imported beside this one as vesk_http_baseline."""
    import importlib.util

    init = os.path.join(directory, "vesk_http", "__init__.py")
    spec = importlib.util.spec_from_file_location(
        "vesk_http_baseline", init, submodule_search_locations=[os.path.dirname(init)]
    )
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


def client_baseline_call_api(base, module):
    url = base + PATH

    async def setup():
        async def call():
            headers, payload = chat_request()
            response = await module.async_call_api(url, headers=headers, payload=payload)
            answer = response["choices"][0]["message"]["content"]
            if answer != CONTENT:
                raise AssertionError(f"unexpected answer {answer!r}")

        return call, module.aclose

    return setup


def client_aiohttp(base):
    import aiohttp

    url = base + PATH

    async def setup():
        session = aiohttp.ClientSession()

        async def call():
            headers, payload = chat_request()
            async with session.post(url, json=payload, headers=headers) as resp:
                response = await resp.json()
            answer = response["choices"][0]["message"]["content"]
            if answer != CONTENT:
                raise AssertionError(f"unexpected answer {answer!r}")

        return call, session.close

    return setup


def client_openai(base):
    from openai import AsyncOpenAI

    async def setup():
        client = AsyncOpenAI(api_key=API_KEY, base_url=base + "/v1", max_retries=0)

        async def call():
            completion = await client.chat.completions.create(
                model=MODEL,
                messages=[{"role": "user", "content": PROMPT}],
                temperature=0.1,
                extra_body={"enable_thinking": False},
            )
            answer = completion.choices[0].message.content
            if answer != CONTENT:
                raise AssertionError(f"unexpected answer {answer!r}")

        return call, client.close

    return setup


async def measure(setup, requests, concurrency, warmup):
    call, close = await setup()
    try:

        async def run(n):
            todo = iter(range(n))

            async def worker():
                for _ in todo:
                    await call()

            await asyncio.gather(*(worker() for _ in range(concurrency)))

        await run(warmup)  # open the pooled connections, warm the caches
        start, cpu = time.perf_counter(), time.process_time()
        await run(requests)
        return (
            requests / (time.perf_counter() - start),
            (time.process_time() - cpu) / requests * 1e6,
        )
    finally:
        if close is not None:
            await close()


def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def memory_after_load(base, rounds, requests, concurrency, run_loop):
    import gc
    import tracemalloc

    url = base + PATH

    async def load():
        todo = iter(range(requests))
        failed = 0

        async def worker():
            nonlocal failed
            for _ in todo:
                headers, payload = chat_request()
                response = await vesk_http.async_call_api(url, headers=headers, payload=payload)
                failed += "error" in response

        await asyncio.gather(*(worker() for _ in range(concurrency)))
        await vesk_http.aclose()
        return failed

    print(f"{rounds} runs of {requests} requests at {concurrency} concurrent, one process")
    print(f"  before:  RSS {_status_kib('VmRSS') / 1024:7.1f} MiB")
    snapshots = []
    for run in range(rounds):
        start = time.perf_counter()
        failed = run_loop(load())
        elapsed = time.perf_counter() - start
        gc.collect()
        traced = ""
        if tracemalloc.is_tracing():
            snapshots.append(tracemalloc.take_snapshot())
            traced = f"  Python-allocated {tracemalloc.get_traced_memory()[0] / 2**20:7.2f} MiB"
        print(
            f"  run {run + 1}:   RSS {_status_kib('VmRSS') / 1024:7.1f} MiB"
            f"  peak {_status_kib('VmHWM') / 1024:7.1f} MiB{traced}"
            f"  ({requests / elapsed:.0f} req/s, {failed} failed)",
            flush=True,
        )
        if run == 0:
            tracemalloc.start(8)
    if len(snapshots) >= 2:
        grown = snapshots[-1].compare_to(snapshots[0], "lineno")
        print(f"\nlargest growth from run 2 to run {rounds} (tracemalloc):")
        for stat in grown[:8]:
            print(f"  {stat.size_diff / 1024:+9.1f} KiB {stat.count_diff:+7d} blocks  {stat.traceback}")


def loop_runner(name):
    if name == "uvloop":
        import uvloop

        return uvloop.run
    return asyncio.run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=5000)
    parser.add_argument("--concurrency", type=int, nargs="+", default=[64, 256])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--server-procs", type=int, default=8)
    parser.add_argument("--loops", nargs="+", choices=["asyncio", "uvloop"],
                        default=["asyncio", "uvloop"])
    parser.add_argument("--call-api", action="store_true",
                        help="also time vesk_http.async_call_api called directly")
    parser.add_argument("--sdk", action="store_true", help="also time the OpenAI SDK")
    parser.add_argument("--baseline", metavar="DIR",
                        help="also time the async_call_api of the vesk_http package in DIR")
    parser.add_argument("--pin-client", action=argparse.BooleanOptionalAction, default=None,
                        help="client on one core, server workers on the others")
    parser.add_argument("--memory", type=int, metavar="ROUNDS",
                        help="measure the memory that runs of --requests calls leave behind")
    args = parser.parse_args()

    if args.memory:
        with local_server(args.server_procs) as base:
            memory_after_load(base, args.memory, args.requests, args.concurrency[0],
                              loop_runner(args.loops[0]))
        return

    cpus = sorted(os.sched_getaffinity(0))
    pin = len(cpus) >= 3 if args.pin_client is None else args.pin_client
    # The last CPU for the client: the first ones take more of the machine's
    # interrupts and other work.
    client_cpu, server_cpus = (cpus[-1], set(cpus[:-1])) if pin else (None, None)

    with local_server(args.server_procs, server_cpus) as base:
        if pin:
            os.sched_setaffinity(0, {client_cpu})
        clients = {"async_chat": client_async_chat(base)}
        if args.call_api:
            clients["vesk_http.async_call_api"] = client_call_api(base)
        if args.sdk:
            clients["openai AsyncOpenAI"] = client_openai(base)
        if args.baseline:
            clients["baseline async_call_api"] = client_baseline_call_api(
                base, load_baseline(args.baseline)
            )
        clients[BARE] = client_aiohttp(base)
        print(
            f"{args.requests} requests per client and round, {args.rounds} rounds, "
            f"{args.server_procs} server processes, client "
            + (f"pinned to CPU {client_cpu}" if pin else "not pinned")
        )
        medians = {}
        for loop_name in args.loops:
            run_loop = loop_runner(loop_name)
            for concurrency in args.concurrency:
                print(f"client loop {loop_name}, {concurrency} concurrent:")
                figures = {name: [] for name in clients}
                cpu_figures = {name: [] for name in clients}
                warmup = max(concurrency * 4, 256)

                def rate_of(name, setup):
                    """A sampler: the client's req/s in one round (its CPU
                    per request is kept beside)."""

                    def sample():
                        # async_chat prints one progress line per request.
                        with open(os.devnull, "w") as devnull, \
                                contextlib.redirect_stdout(devnull):
                            rate, cpu = run_loop(
                                measure(setup, args.requests, concurrency, warmup)
                            )
                        figures[name].append(rate)
                        cpu_figures[name].append(cpu)
                        return rate

                    return sample

                def shown(round_no, name, rate):
                    cpu = cpu_figures[name][-1]
                    print(f"  round {round_no + 1}  {name:<26} {rate:9.0f} req/s"
                          f"  {cpu:6.1f} us CPU/request", flush=True)

                compare({name: rate_of(name, setup) for name, setup in clients.items()},
                        args.rounds, on_sample=shown)
                # Ratios of the same round: a machine that slows down for a
                # while slows both clients of a round alike.
                medians[loop_name, concurrency] = {
                    name: (
                        statistics.median(figures[name]),
                        statistics.median(
                            r / b for r, b in zip(figures[name], figures[BARE])
                        ),
                        statistics.median(cpu_figures[name]),
                        statistics.median(
                            b / c for c, b in zip(cpu_figures[name], cpu_figures[BARE])
                        ),
                    )
                    for name in clients
                }

    names = list(clients)
    print(f"\nmedian req/s (median of each round's ratio against the {BARE}, higher is faster):")
    print(f"  {'loop':<8} {'conc':>5}  " + "  ".join(f"{n:>26}" for n in names))
    for (loop_name, concurrency), got in medians.items():
        cells = "  ".join(f"{got[n][0]:>17.0f} (x{got[n][1]:.2f})" for n in names)
        print(f"  {loop_name:<8} {concurrency:>5}  {cells}")
    print(f"\nmedian CPU per request in this process (ratio {BARE} / client, higher is faster):")
    print(f"  {'loop':<8} {'conc':>5}  " + "  ".join(f"{n:>26}" for n in names))
    for (loop_name, concurrency), got in medians.items():
        cells = "  ".join(f"{got[n][2]:>14.1f} us (x{got[n][3]:.2f})" for n in names)
        print(f"  {loop_name:<8} {concurrency:>5}  {cells}")


if __name__ == "__main__":
    sys.exit(main())
