"""Classify a batch of companies: many chats at once, JSON lines, label correction.

Each input line (a company description) becomes one prompt. At most
`concurrency` chats run at a time (an asyncio.Semaphore: every run starts
at once and waits its turn, so the endpoint never sees more requests than
that). A progress bar counts the finished prompts (tqdm when it is
installed, else a line on standard error now and then), and the attempt
lines of the chats go to a log file, or nowhere, so they do not break up
the bar.

Every answer is written to `answers` as one JSON line as soon as it is in,
so an interrupted batch keeps what it had: ``{"index": ..., "prompt": ...,
"answer": ..., "error": ...}``, with ``error`` holding the failure of a
prompt whose every attempt failed. Then the label fields of the answers are
checked and corrected with normalize_result_labels and written, in input
order, to `labelled`.

    python examples/batch_labels.py --url URL companies.txt \\
        [--answers answers.jsonl] [--labelled labelled.jsonl] [--concurrency 8] [--log chat.log]
"""

import argparse
import asyncio
import contextlib
import json
import os
import sys

from vesk_llms.postprocessing.tagsmith import normalize_result_labels
from vesk_llms.providers.chatport import LLMChatError, async_chat

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from endpoint import add_endpoint_arguments, chat_options  # noqa: E402
from searchers import FuzzyLabelSearcher  # noqa: E402

try:
    from tqdm import tqdm
except ImportError:  # optional: a plain counter instead
    tqdm = None

LABELS = {
    "industry": ["Finance", "Healthcare", "Education", "Retail"],
    "size": ["small", "medium", "large"],
}

PROMPT = (
    "Classify this company. Answer with a JSON object with the keys "
    '"name", "industry" and "size" only: {company}'
)


class PlainProgress:
    """What the batch needs of a tqdm bar: a "done/total" line on `file`
    every `every` prompts and at the end."""

    def __init__(self, total, file, every=10):
        self.total, self.file, self.every = total, file, every
        self.n = 0

    def update(self, n=1):
        self.n += n
        if self.n % self.every == 0 or self.n == self.total:
            print(f"{self.n}/{self.total} prompts", file=self.file, flush=True)

    def close(self):
        pass


def progress_bar(total, file):
    if tqdm is None:
        return PlainProgress(total, file)
    return tqdm(total=total, file=file, unit="prompt")


async def chat_batch(prompts, answers_path, *, concurrency=8, log=None,
                     progress_file=None, **options):
    """Chats for every prompt, `concurrency` at a time; each result goes to
    `answers_path` as a JSON line when it is in. `log` is a text stream for
    the attempt lines (None drops them). Returns how many prompts failed."""
    semaphore = asyncio.Semaphore(concurrency)

    async def one(index, prompt):
        async with semaphore:
            try:
                answer, _ = await async_chat(prompt, is_format=True, **options)
            except LLMChatError as exc:
                error = f"{exc}: {exc.__cause__}"
                return {"index": index, "prompt": prompt, "answer": None, "error": error}
        return {"index": index, "prompt": prompt, "answer": answer, "error": None}

    bar = progress_bar(len(prompts), progress_file or sys.stderr)
    failed = 0
    tasks = [asyncio.ensure_future(one(i, p)) for i, p in enumerate(prompts)]
    try:
        with open(answers_path, "w", encoding="utf-8") as out, \
                contextlib.redirect_stdout(log):
            for next_done in asyncio.as_completed(tasks):
                record = await next_done
                failed += record["error"] is not None
                out.write(json.dumps(record, ensure_ascii=False) + "\n")
                out.flush()
                bar.update(1)
    finally:
        # Cancelled or failed half-way: stop the runs still waiting.
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        bar.close()
    return failed


def normalise_answers(answers_path, labelled_path, labels=LABELS, searchers=None):
    """Corrects the label fields of every answer that is a JSON object and
    writes the records, in prompt order, to `labelled_path`. Returns them."""
    if searchers is None:
        searchers = {field: FuzzyLabelSearcher(allowed) for field, allowed in labels.items()}
    with open(answers_path, encoding="utf-8") as src:
        records = sorted((json.loads(line) for line in src), key=lambda r: r["index"])
    for record in records:
        answer = record["answer"]
        if isinstance(answer, dict):
            fields = [field for field in labels if field in answer]
            record["answer"] = normalize_result_labels(answer, labels, fields, searchers)
    with open(labelled_path, "w", encoding="utf-8") as out:
        for record in records:
            out.write(json.dumps(record, ensure_ascii=False) + "\n")
    return records


def main(argv=None):
    parser = add_endpoint_arguments(argparse.ArgumentParser(description=__doc__.splitlines()[0]))
    parser.add_argument("companies", type=argparse.FileType("r", encoding="utf-8"),
                        help="one company description a line ('-': standard input)")
    parser.add_argument("--answers", default="answers.jsonl")
    parser.add_argument("--labelled", default="labelled.jsonl")
    parser.add_argument("--concurrency", type=int, default=8)
    parser.add_argument("--log", help="file for the attempt lines (default: dropped)")
    args = parser.parse_args(argv)
    options = chat_options(parser, args)
    with args.companies:
        prompts = [PROMPT.format(company=line.strip()) for line in args.companies if line.strip()]

    with contextlib.ExitStack() as stack:
        log = None
        if args.log:
            log = stack.enter_context(open(args.log, "a", encoding="utf-8"))
        failed = asyncio.run(chat_batch(prompts, args.answers, concurrency=args.concurrency,
                                        log=log, **options))
    normalise_answers(args.answers, args.labelled)
    print(f"{len(prompts) - failed} of {len(prompts)} prompts answered; "
          f"answers in {args.answers}, labelled in {args.labelled}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
