"""Label a batch of companies on a Ray cluster: Ray Data's map_batches with an async labeller.

The batch recipe (batch_labels.py) on more than one machine. The companies
still to ask (the ids not yet in the answers file, as there) become a Ray
dataset cut into ``--partitions`` blocks. ``map_batches`` hands the batches
to a pool of ``--workers`` actors, each one a `Labeller`: its ``__call__``
is a coroutine, which Ray Data runs on an event loop of the actor's own, and
it runs at most ``--concurrency`` chats at a time, whatever number of
batches the actor is given at once. Every worker corrects the label fields
of its answers with normalize_result_labels (tagsmith) before handing them
back, and binds the same transport as the local recipe, so a rejected key
stops the job at its first such answer.

The driver appends each result to the answers file the moment its batch is
in, keyed by id, and skips an id it has written already: a worker that dies
has its task retried by the engine (its actor is restarted and the batch
asked again), and no record is written twice. Ctrl-C keeps what is written;
the same command goes on from there.

    pip install ".[engine]"
    python examples/ray_labels.py [companies.txt] [--url URL] [--workers 2]
        [--concurrency 16] [--partitions 8] [--address auto]

It takes the batch recipe's options too (--labels, --prompt, --list-labels,
--gold, --searcher, --embedding-model, --omit-field, --retry-failed), and
stops as it does where no retry can help.

With no endpoint it uses the stand-in (examples/standin.py), served from
the driver; ``--kill-once FILE`` kills one worker once, half-way through a
batch, to show the retry (FILE records that it happened). Without
``--address`` a local cluster of ``--workers`` CPUs is started.
"""

import argparse
import asyncio
import contextlib
import json
import logging
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from endpoint import add_endpoint_arguments, chat_options, run, uses_standin  # noqa: E402

import vesk_http
from batch_labels import EXIT_FAILED, Summary, finish, label_one, searchers_for  # noqa: E402
from corrections import correct, make_searchers, quality_line, write_labelled  # noqa: E402
from endpoint_guard import (  # noqa: E402
    STOP_AFTER, EndpointGuard, EndpointUnusable, KeyRejected, guarding,
)
from job_files import AnswersFile, add_job_arguments, load_answers, read_job, to_do  # noqa: E402
from standin import Behaviour  # noqa: E402

STANDIN = Behaviour(error_rate=0.05, prose_rate=0.05, delay=0.02)


class Labeller:
    """The work of one Ray worker (an actor of the pool): chats for the
    companies of each batch, `concurrency` at a time across all the batches
    it runs at once, their labels corrected, each record as a JSON line.
    The searchers (and their embedding model) are made once, with the actor."""

    def __init__(self, options, concurrency, labels, template, searcher="fuzzy", model=None,
                 omit=(), max_tokens=None, stop_after=STOP_AFTER, kill_once=None):
        self.options = options
        self.concurrency = concurrency
        self.labels, self.template = labels, template
        self.kill_once = kill_once
        self.searchers = make_searchers(labels, searcher, model)
        self.semaphore = None  # made on the actor's loop, at the first batch
        self.batches = 0       # batches being run now
        sys.stdout = open(os.devnull, "w")  # the attempt lines of this worker: dropped
        vesk_http.OMIT_FIELDS = tuple(omit)
        self.transport = guarding(EndpointGuard(
            stop_after=stop_after, add=None if max_tokens is None else {"max_tokens": max_tokens}))
        self.transport.__enter__()  # for the actor's lifetime

    async def __call__(self, batch):
        if self.semaphore is None:
            self.semaphore = asyncio.Semaphore(self.concurrency)
        ids, companies = [str(x) for x in batch["id"]], [str(x) for x in batch["company"]]
        self.batches += 1
        chats = [asyncio.ensure_future(self.label(pid, company))
                 for pid, company in zip(ids, companies)]
        try:
            if self.kill_once:
                await asyncio.wait(chats[: len(chats) // 2 + 1])
                self.die_once()
            records = await asyncio.gather(*chats)
        finally:
            for chat in chats:
                chat.cancel()
            self.batches -= 1
            if not self.batches:
                # The actor's loop never ends as asyncio.run's does, so its
                # HTTP session is closed here, whenever no batch is running;
                # the next batch opens another.
                await vesk_http.aclose()
        return {"id": ids, "record": records}

    async def label(self, pid, company):
        async with self.semaphore:
            record = await label_one(pid, company, self.template, **self.options)
        record = correct(record, self.labels, self.searchers)
        return json.dumps(record, ensure_ascii=False, default=repr)

    def die_once(self):
        try:
            os.close(os.open(self.kill_once, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return
        os._exit(1)  # as a crashed or pre-empted machine would: no clean-up at all


def label_on_ray(todo, answers_path, summary, *, workers, concurrency, partitions, labeller):
    """Runs the dataset of `todo` through the labeller pool (`labeller`:
    the Labeller's keyword arguments beside the concurrency) and appends
    each new record to `answers_path`; counts them in `summary`."""
    import ray

    dataset = ray.data.from_items([{"id": pid, "company": company} for pid, company in todo],
                                  override_num_blocks=max(1, min(partitions, len(todo))))
    labelled = dataset.map_batches(
        Labeller,
        fn_constructor_kwargs={**labeller, "concurrency": concurrency,
                               "stop_after": min(STOP_AFTER, len(todo))},
        batch_size=max(1, -(-len(todo) // partitions)),
        compute=ray.data.ActorPoolStrategy(size=workers),  # one Labeller per worker
        num_cpus=1,
        batch_format="pandas",
    )
    written = set()
    out = AnswersFile(answers_path)
    try:
        for batch in labelled.iter_batches(batch_size=None, batch_format="pandas"):
            for pid, line in zip(batch["id"], batch["record"]):
                if pid in written:  # a retried task's batch seen before
                    continue
                record = out.write(json.loads(line))
                written.add(pid)
                summary.kinds[record["kind"]] += 1
    finally:
        out.close()


def start_ray(address, workers):
    import ray

    # Ray's own start-up lines and warnings: only errors on standard error.
    runtime_env = {"working_dir": HERE, "excludes": ["*.jsonl", "*.log"]}
    quiet = {"logging_level": logging.ERROR}
    if address:
        ray.init(address=address, runtime_env=runtime_env, **quiet)
    else:
        ray.init(num_cpus=workers, include_dashboard=False, runtime_env=runtime_env, **quiet)
    ctx = ray.data.DataContext.get_current()
    ctx.enable_progress_bars = sys.stderr.isatty()
    ctx.print_on_execution_start = False
    # A worker's error is said once, by the job (its log lines of the
    # failed task, and the stack, are in the engine's log files).
    logging.getLogger("ray.data").setLevel(logging.CRITICAL)


def stopped_by(exc):
    """The KeyRejected or EndpointUnusable behind an error the engine
    reports, or None. The engine wraps a worker's error in its own and
    hands the driver its text, not the exception: it is made again from the
    line "batch_labels.<class>: <text>" of that text."""
    for cause in chain(exc):
        if isinstance(cause, (KeyRejected, EndpointUnusable)):
            return cause
    for text in map(str, chain(exc)):
        found = re.search(r"\b(KeyRejected|EndpointUnusable): (.*)", text)
        if found:
            kind, message = found.groups()
            said = re.search(r"\(status (\d+|None): (.*)\)$", message)
            status, error = (said.groups() if said
                             else ("None", re.sub(r"^.*?\((.*)\)$", r"\1", message)))
            status = None if status == "None" else int(status)
            return (KeyRejected if kind == "KeyRejected" else EndpointUnusable)(status, error)
    return None


def main(argv=None):
    parser = add_job_arguments(add_endpoint_arguments(
        argparse.ArgumentParser(description=__doc__.splitlines()[0])))
    parser.add_argument("--workers", type=int, default=2, help="actors in the pool (default 2)")
    parser.add_argument("--concurrency", type=int, default=16,
                        help="chats at a time per worker (default 16)")
    parser.add_argument("--partitions", type=int, default=8,
                        help="blocks the companies are cut into (default 8)")
    parser.add_argument("--address", help="a running Ray cluster ('auto': the one this machine "
                                          "belongs to); default: start a local one")
    parser.add_argument("--kill-once", metavar="FILE",
                        help="kill one worker once, half-way through a batch (FILE marks it done)")
    args = parser.parse_args(argv)
    if min(args.workers, args.concurrency, args.partitions) < 1:
        parser.error("--workers, --concurrency and --partitions must be at least 1")
    job = read_job(parser, args, offline=uses_standin(args))
    answers, labelled = job.answers, job.labelled

    records, _ = load_answers(answers)
    todo = to_do(job.companies, records, args.retry_failed)
    summary = Summary(prompts=len(job.companies), done_before=len(job.companies) - len(todo))
    if not todo:
        records = write_labelled(job.companies, answers, labelled, job.labels,
                                 searchers_for(args, job.labels)[1])
        print(f"Nothing to ask: all {len(job.companies)} prompts are in {answers} already")
        if job.gold:
            print(quality_line(job.companies, records, job.gold, job.labels))
        return 0
    try:
        import ray
    except ImportError:
        print('This recipe needs Ray: pip install ".[engine]"', file=sys.stderr)
        return EXIT_FAILED
    options = chat_options(args, STANDIN)
    # Chosen here, where a model that cannot be loaded is said at once; the
    # workers load the same one.
    kind, searchers = searchers_for(args, job.labels)
    labeller = {"options": options, "labels": job.labels, "template": job.template,
                "searcher": kind, "model": args.embedding_model,
                "omit": tuple(vesk_http.OMIT_FIELDS), "max_tokens": args.max_tokens,
                "kill_once": args.kill_once and os.path.abspath(args.kill_once)}
    started = time.perf_counter()
    try:
        start_ray(args.address, args.workers)
        started = time.perf_counter()  # the job's time, not the cluster's start
        label_on_ray(todo, answers, summary, workers=args.workers,
                     concurrency=args.concurrency, partitions=args.partitions,
                     labeller=labeller)
    except KeyboardInterrupt:
        summary.interrupted = True
    except Exception as exc:  # the engine reports a worker's error wrapped in its own
        summary.stopped = stopped_by(exc)
        if summary.stopped is None:
            print(f"Job stopped: {type(exc).__name__}: {str(exc).splitlines()[0]}",
                  file=sys.stderr)
            return EXIT_FAILED
    finally:
        summary.elapsed = time.perf_counter() - started
        with contextlib.suppress(Exception):
            ray.shutdown()
    records = write_labelled(job.companies, answers, labelled, job.labels, searchers)
    asked = sum(summary.kinds.values())
    print(summary.line().rpartition("; ")[0]
          + f"; {summary.elapsed:.1f} s, {asked / summary.elapsed:.1f} prompts/s"
          + f" on {args.workers} worker{'s' * (args.workers != 1)}")
    if job.gold:
        print(quality_line(job.companies, records, job.gold, job.labels))
    return finish(summary, answers, labelled, records)


def chain(exc):
    """`exc` and every exception behind it: its causes and contexts, and the
    engine's `cause` of a worker's error."""
    seen, left = set(), [exc]
    while left:
        exc = left.pop()
        if exc is None or id(exc) in seen:
            continue
        seen.add(id(exc))
        yield exc
        left += [exc.__context__, getattr(exc, "cause", None), exc.__cause__]


if __name__ == "__main__":
    sys.exit(run(main))  # Ctrl-C before the job (a model loading, say): 130, no traceback
