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
import sys
import time

import vesk_http

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from batch_labels import (  # noqa: E402
    ANSWERED, EXIT_INTERRUPTED, EXIT_KEY_REJECTED, LABELS, SAMPLE, AnswersFile, KeyRejected,
    Summary, label_one, load_answers, read_companies, stopping_at_rejected_key, to_do,
    write_labelled,
)
from endpoint import add_endpoint_arguments, chat_options, uses_standin  # noqa: E402
from standin import Behaviour  # noqa: E402

STANDIN = Behaviour(error_rate=0.05, prose_rate=0.05, delay=0.02)


class Labeller:
    """The work of one Ray worker (an actor of the pool): chats for the
    companies of each batch, `concurrency` at a time across all the batches
    it runs at once, their labels corrected, each record as a JSON line."""

    def __init__(self, options, concurrency, kill_once=None):
        from searchers import FuzzyLabelSearcher
        from vesk_llms.postprocessing.tagsmith import normalize_result_labels

        self.options = options
        self.concurrency = concurrency
        self.kill_once = kill_once
        self.normalize = normalize_result_labels
        self.searchers = {name: FuzzyLabelSearcher(allowed) for name, allowed in LABELS.items()}
        self.semaphore = None  # made on the actor's loop, at the first batch
        self.batches = 0       # batches being run now
        sys.stdout = open(os.devnull, "w")  # the attempt lines of this worker: dropped
        self.transport = stopping_at_rejected_key({"requests": 0})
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
            record = await label_one(pid, company, **self.options)
        answer = record["answer"]
        if record["kind"] == ANSWERED:
            fields = [name for name in LABELS if name in answer]
            record["answer"] = self.normalize(answer, LABELS, fields, self.searchers)
        return json.dumps(record, ensure_ascii=False, default=repr)

    def die_once(self):
        try:
            os.close(os.open(self.kill_once, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return
        os._exit(1)  # as a crashed or pre-empted machine would: no clean-up at all


def label_on_ray(todo, answers_path, summary, *, workers, concurrency, partitions, options,
                 kill_once=None):
    """Runs the dataset of `todo` through the labeller pool and appends each
    new record to `answers_path`; counts them in `summary`."""
    import ray

    dataset = ray.data.from_items([{"id": pid, "company": company} for pid, company in todo],
                                  override_num_blocks=max(1, min(partitions, len(todo))))
    labelled = dataset.map_batches(
        Labeller,
        fn_constructor_kwargs={"options": options, "concurrency": concurrency,
                               "kill_once": kill_once},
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

    runtime_env = {"working_dir": HERE, "excludes": ["*.jsonl", "*.log"]}
    if address:
        ray.init(address=address, runtime_env=runtime_env, logging_level=logging.WARNING)
    else:
        ray.init(num_cpus=workers, include_dashboard=False, runtime_env=runtime_env,
                 logging_level=logging.WARNING)
    ctx = ray.data.DataContext.get_current()
    ctx.enable_progress_bars = sys.stderr.isatty()
    ctx.print_on_execution_start = False


def main(argv=None):
    parser = add_endpoint_arguments(argparse.ArgumentParser(description=__doc__.splitlines()[0]))
    parser.add_argument("companies", nargs="?", default=SAMPLE,
                        help="one company a line, 'ID<TAB>text' or text (default: the sample)")
    parser.add_argument("--answers", help="answers file, appended to (default: answers.jsonl, "
                                          "standin-answers.jsonl with the stand-in)")
    parser.add_argument("--labelled", help="labelled file, rewritten (default: labelled.jsonl, "
                                           "standin-labelled.jsonl with the stand-in)")
    parser.add_argument("--workers", type=int, default=2, help="actors in the pool (default 2)")
    parser.add_argument("--concurrency", type=int, default=16,
                        help="chats at a time per worker (default 16)")
    parser.add_argument("--partitions", type=int, default=8,
                        help="blocks the companies are cut into (default 8)")
    parser.add_argument("--address", help="a running Ray cluster ('auto': the one this machine "
                                          "belongs to); default: start a local one")
    parser.add_argument("--retry-failed", action="store_true",
                        help="ask again the companies whose last record is not an answer")
    parser.add_argument("--kill-once", metavar="FILE",
                        help="kill one worker once, half-way through a batch (FILE marks it done)")
    args = parser.parse_args(argv)
    if min(args.workers, args.concurrency, args.partitions) < 1:
        parser.error("--workers, --concurrency and --partitions must be at least 1")
    try:
        with open(args.companies, encoding="utf-8") as src:
            companies = read_companies(src)
    except (OSError, ValueError) as exc:
        parser.error(f"cannot read {args.companies}: {exc}")
    prefix = "standin-" if uses_standin(args) else ""
    answers = args.answers or f"{prefix}answers.jsonl"
    labelled = args.labelled or f"{prefix}labelled.jsonl"

    records, _ = load_answers(answers)
    todo = to_do(companies, records, args.retry_failed)
    summary = Summary(prompts=len(companies), done_before=len(companies) - len(todo))
    if not todo:
        write_labelled(companies, answers, labelled)
        print(f"Nothing to ask: all {len(companies)} prompts are in {answers} already")
        return 0
    try:
        import ray
    except ImportError:
        print('This recipe needs Ray: pip install ".[engine]"', file=sys.stderr)
        return 1
    options = chat_options(args, STANDIN)
    status = 0
    started = time.perf_counter()
    try:
        start_ray(args.address, args.workers)
        started = time.perf_counter()  # the job's time, not the cluster's start
        label_on_ray(todo, answers, summary, workers=args.workers,
                     concurrency=args.concurrency, partitions=args.partitions,
                     options=options,
                     kill_once=args.kill_once and os.path.abspath(args.kill_once))
    except KeyboardInterrupt:
        summary.interrupted, status = True, EXIT_INTERRUPTED
    except Exception as exc:  # the engine reports a worker's error wrapped in its own
        rejected = next((e for e in chain(exc) if isinstance(e, KeyRejected)), None)
        if rejected is None and "KeyRejected" not in str(exc):
            print(f"Job stopped: {type(exc).__name__}: {str(exc).splitlines()[0]}",
                  file=sys.stderr)
            return 1
        summary.stopped = rejected or "the endpoint refused the API key"
        status = EXIT_KEY_REJECTED
    finally:
        summary.elapsed = time.perf_counter() - started
        with contextlib.suppress(Exception):
            ray.shutdown()
    write_labelled(companies, answers, labelled)
    asked = sum(summary.kinds.values())
    print(summary.line().rpartition("; ")[0]
          + f"; {summary.elapsed:.1f} s, {asked / summary.elapsed:.1f} prompts/s"
          + f" on {args.workers} worker{'s' * (args.workers != 1)}")
    print(f"Answers in {answers}, labelled in {labelled}")
    return status


def chain(exc):
    while exc is not None:
        yield exc
        exc = exc.__cause__ or exc.__context__


if __name__ == "__main__":
    sys.exit(main())
