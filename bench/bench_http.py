"""Chat requests per second over loopback: vesk_http (through async_chat and
through async_call_api directly) beside the OpenAI SDK's AsyncOpenAI.

A local OpenAI-compatible server runs in separate processes (aiohttp.web on
uvloop when available, several workers sharing the port with SO_REUSEPORT)
and answers every request with the same chat completion, so the figures
measure the client side. Each client makes the same number of requests with
the same concurrency on one event loop of this process; rounds alternate
between the clients (bench/timing.py), and the script prints the req/s of
each round, the median of each client and the ratios against the SDK.

    python bench/bench_http.py [--requests N] [--concurrency N] [--rounds N]
                               [--server-procs N] [--uvloop]
"""

import argparse
import asyncio
import contextlib
import json
import multiprocessing
import os
import socket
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


# -- the server (child processes) -------------------------------------------


def _serve(port, ready):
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
def local_server(procs):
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
            worker = ctx.Process(target=_serve, args=(port, ready), daemon=True)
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


def client_async_chat(base):
    url = base + PATH

    async def setup():
        async def call():
            answer, _ = await async_chat(
                PROMPT, api_key=API_KEY, llm_url=url, model_name=MODEL, temperature=0.1
            )
            if answer != CONTENT:
                raise AssertionError(f"unexpected answer {answer!r}")

        return call, None

    return setup


def client_call_api(base):
    url = base + PATH

    async def setup():
        async def call():
            # What one chat request needs: headers and body built per request.
            headers = {"Authorization": "Bearer " + API_KEY, "Content-Type": "application/json"}
            payload = {
                "model": MODEL,
                "messages": [{"role": "user", "content": PROMPT}],
                "enable_thinking": False,
                "temperature": 0.1,
            }
            response = await vesk_http.async_call_api(url, headers=headers, payload=payload)
            answer = response["choices"][0]["message"]["content"]
            if answer != CONTENT:
                raise AssertionError(f"unexpected answer {answer!r}")

        return call, None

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
        start = time.perf_counter()
        await run(requests)
        return requests / (time.perf_counter() - start)
    finally:
        if close is not None:
            await close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=5000)
    parser.add_argument("--concurrency", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--server-procs", type=int, default=4)
    parser.add_argument("--uvloop", action="store_true", help="run the clients on uvloop")
    args = parser.parse_args()

    if args.uvloop:
        import uvloop

        run_loop = uvloop.run
    else:
        run_loop = asyncio.run

    with local_server(args.server_procs) as base:
        clients = {
            "async_chat (vesk_http)": client_async_chat(base),
            "vesk_http.async_call_api": client_call_api(base),
            "openai AsyncOpenAI": client_openai(base),
        }
        warmup = max(args.concurrency * 4, 256)
        print(
            f"{args.requests} requests per client and round, {args.concurrency} concurrent, "
            f"{args.rounds} rounds, {args.server_procs} server processes, "
            f"client loop: {'uvloop' if args.uvloop else 'asyncio'}"
        )

        def rate_of(setup):
            """A sampler: the client's req/s in one round."""
            def sample():
                # async_chat prints one progress line per request.
                with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
                    return run_loop(measure(setup, args.requests, args.concurrency, warmup))

            return sample

        def shown(round_no, name, value):
            print(f"  round {round_no + 1}  {name:<26} {value:9.0f} req/s", flush=True)

        medians = compare({name: rate_of(setup) for name, setup in clients.items()}, args.rounds,
                          on_sample=shown)

    sdk = medians["openai AsyncOpenAI"]
    print("median req/s (ratio against the SDK, higher is faster):")
    for name, rate in medians.items():
        print(f"  {name:<26} {rate:9.0f} req/s   x{rate / sdk:.2f}")


if __name__ == "__main__":
    sys.exit(main())
