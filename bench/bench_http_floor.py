"""Instructions a request of vesk_http.async_call_api beside a bare aiohttp
loop, counted by callgrind, on asyncio and on uvloop.

The server is bench_http.py's (separate processes, not under valgrind).
The client runs under callgrind in a process of its own: it makes its
requests one after the other on one event loop (or --concurrency N at a
time, as bench_http.py times them), a warm-up first (pooled
connection opened, caches warm), then N more inside a C function of
bench/floor_driver.c that callgrind alone counts (--toggle-collect), with a
fixed hash seed. Everything the client process runs for those requests is
counted: the event loop, aiohttp, vesk_http, the JSON work. Printed: the
instructions a request of each client and the ratio against the bare loop
(``session.post`` with ``json=`` and ``await resp.json()``) on the same loop.
With --own, also vesk_http's own work a request: async_call_api on a loop
whose session answers every request at once (no network, no aiohttp),
the figure that changes with vesk_http's code alone.

    python bench/bench_http_floor.py [--number N] [--loops asyncio uvloop]
                                     [--repeats N] [--own] [--concurrency N]

Needs valgrind (and uvloop for its rows). Each count is the median of
--repeats runs: socket reads may split differently from one run to the next.
"""
import argparse
import statistics
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_floor import build_driver, callgrind_count  # noqa: E402

CLIENTS = ["call_api", "bare"]
NAMES = {"call_api": "vesk_http.async_call_api", "bare": "aiohttp bare loop"}


class _Answered:
    """A session of which every request is answered at once with the
    benchmark's completion: for vesk_http's own work a request."""

    closed = False

    def request(self, method, url, **options):
        return _Answer()


class _Answer:
    status = 200

    def __init__(self):
        from multidict import CIMultiDict, CIMultiDictProxy

        import bench_http

        self.body = bench_http.COMPLETION
        self.headers = CIMultiDictProxy(CIMultiDict(
            {"Content-Type": "application/json", "Content-Length": str(len(self.body))}))
        self.content = self

    def is_eof(self):
        return True

    async def read(self):
        return self.body

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc_info):
        return None


def own_client(loop):
    """async_call_api on the loop's shared session, made by a first call
    and then answering at once."""
    import vesk_http

    import bench_http

    url = "http://127.0.0.1:9/v1/chat/completions"
    loop.run_until_complete(vesk_http.async_call_api(url, headers={}, payload={}))
    # The entry of the loop's session (the layout before the package had
    # it at vesk_http._last).
    entry = getattr(vesk_http, "_last", None) or vesk_http._sessions.last
    entry.session = _Answered()

    async def call():
        headers, payload = bench_http.chat_request()
        response = await vesk_http.async_call_api(url, headers=headers, payload=payload)
        if response["choices"][0]["message"]["content"] != bench_http.CONTENT:
            raise AssertionError(f"unexpected answer {response!r}")

    return call, None


def child(client, loop_name, base, number, concurrency=1):
    import asyncio

    import floor_driver

    import bench_http

    if loop_name == "uvloop":
        import uvloop

        loop = uvloop.new_event_loop()
    else:
        loop = asyncio.new_event_loop()
    if client == "own":
        call, close = own_client(loop)
    else:
        setup = {"call_api": bench_http.client_call_api, "bare": bench_http.client_aiohttp}[
            client](base)
        call, close = loop.run_until_complete(setup())

    async def worker(n):
        for _ in range(n):
            await call()

    async def run(n):
        if concurrency == 1:
            await worker(n)
        else:  # n requests in all, `concurrency` of them at a time
            await asyncio.gather(*(worker(n // concurrency + (i < n % concurrency))
                                   for i in range(concurrency)))

    def measured():
        loop.run_until_complete(run(number))

    loop.run_until_complete(run(300))  # warm-up, not counted
    floor_driver.loop(measured, (), None, 1, False, True)
    if close is not None:
        loop.run_until_complete(close())
    loop.run_until_complete(loop.shutdown_asyncgens())
    loop.close()


def count(client, loop_name, base, number, driver_dir, concurrency=1):
    return callgrind_count(__file__, [client, loop_name, base, str(concurrency)], number,
                           [driver_dir, HERE])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--number", type=int, default=1000)
    parser.add_argument("--loops", nargs="+", choices=["asyncio", "uvloop"],
                        default=["asyncio", "uvloop"])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--own", action="store_true",
                        help="also count vesk_http's own work, against a session answering at once")
    parser.add_argument("--concurrency", type=int, default=1,
                        help="requests at a time (default 1: one after the other)")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        client, loop_name, base, concurrency = options.child
        child(client, loop_name, base, options.number, int(concurrency))
        return
    import bench_http

    print("python %s, %d requests a count, %s; median of %d counts"
          % (sys.version.split()[0], options.number,
             "one after the other" if options.concurrency == 1
             else "%d at a time" % options.concurrency, options.repeats))
    with tempfile.TemporaryDirectory() as driver_dir, bench_http.local_server(2) as base:
        build_driver(driver_dir)
        for loop_name in options.loops:
            figures = {}
            for client in CLIENTS:
                runs = [count(client, loop_name, base, options.number, driver_dir,
                              options.concurrency)
                        for _ in range(options.repeats)]
                figures[client] = statistics.median(runs)
            bare = figures["bare"]
            for client in CLIENTS:
                print("  %-8s %-26s %9.0f instructions a request  (x%.3f)"
                      % (loop_name, NAMES[client], figures[client], figures[client] / bare),
                      flush=True)
            if options.own:
                own = statistics.median(count("own", loop_name, base, options.number, driver_dir)
                                        for _ in range(options.repeats))
                print("  %-8s %-26s %9.0f instructions a request"
                      % (loop_name, "vesk_http's own work", own), flush=True)


if __name__ == "__main__":
    main()
