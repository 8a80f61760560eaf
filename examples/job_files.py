"""The files of the batch recipes: the companies, the labels, the prompt
template and the gold labels, read and checked before any request; the
answers file, one JSON line per record, appended to and flushed at once;
and the command-line arguments that name them all.

A record's ``kind`` is "answered", "recovered" or "repaired" (a structured
answer), "unstructured" or "failed" (examples/batch_labels.py says what
each means).
"""

import argparse
import contextlib
import json
import os
import sys
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))

SAMPLE = os.path.join(HERE, "companies.txt")
LABELS_FILE = os.path.join(HERE, "labels.json")
PROMPT_FILE = os.path.join(HERE, "prompt.txt")

# Whether the prompt lists the allowed labels unless told. Not listing them
# measured better against a real server (37 of 40 right against 15 with
# SmolLM2-360M): a model shown the labels picks a legal but wrong one, which
# no correction then touches (README, "Labels, prompt and searcher").
LIST_LABELS = False

ANSWERED, RECOVERED, REPAIRED = "answered", "recovered", "repaired"
UNSTRUCTURED, FAILED = "unstructured", "failed"
STRUCTURED = (ANSWERED, RECOVERED, REPAIRED)
NOT_AN_OBJECT = "the answer is not a JSON object"

# The label correction a command can ask for (examples/corrections.py).
SEARCHERS = ("label", "embedding", "fuzzy")


# -- input -----------------------------------------------------------------


def read_companies(lines):
    """[(id, company)] from input lines: "ID<TAB>description" or a bare
    description, whose id is its line number. Blank lines are skipped; an
    id given twice is a ValueError."""
    companies, seen = [], set()
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\r\n")
        if not line.strip():
            continue
        pid, tab, text = line.partition("\t")
        pid, text = (pid.strip(), text.strip()) if tab else (str(number), line.strip())
        if pid in seen:
            raise ValueError(f"line {number}: the id {pid!r} is given twice")
        seen.add(pid)
        companies.append((pid, text))
    return companies


def read_json(path):
    try:
        with open(path, encoding="utf-8") as src:
            return json.load(src)
    except json.JSONDecodeError as exc:
        raise ValueError(f"not JSON: {exc}") from None


def read_labels(path):
    """{field: [allowed labels]} from a JSON file; ValueError saying what is
    wrong with it."""
    labels = read_json(path)
    if not isinstance(labels, dict) or not labels:
        raise ValueError('expected a JSON object of fields, each with the list of its allowed '
                         'labels: {"industry": ["Finance", ...], ...}')
    for name, allowed in labels.items():
        if (not isinstance(allowed, list) or not allowed
                or not all(isinstance(label, str) and label.strip() for label in allowed)):
            raise ValueError(f"the labels of {name!r} must be a non-empty list of "
                             f"non-empty strings, not {allowed!r:.60}")
        if len(set(allowed)) != len(allowed):
            raise ValueError(f"the labels of {name!r} name a label twice")
    return labels


def read_prompt(path):
    """The prompt template of a file (its trailing spaces and line ends
    dropped); ValueError when it has no {company}."""
    with open(path, encoding="utf-8") as src:
        template = src.read().rstrip()
    if "{company}" not in template:
        raise ValueError("the template has no {company}, where each company's description goes")
    return template


def read_gold(path):
    """{id: {field: label}} of a gold file; ValueError when it is not one."""
    gold = read_json(path)
    if not isinstance(gold, dict) or not all(isinstance(v, dict) for v in gold.values()):
        raise ValueError('expected a JSON object of ids, each with its labels: '
                         '{"1": {"industry": "Finance", "size": "small"}, ...}')
    return {str(pid): labels for pid, labels in gold.items()}


def prompt_template(template, labels, list_labels):
    """`template` with its {labels} filled: the allowed labels of each field
    when `list_labels`, else nothing. {company} is left for label_one."""
    if list_labels and "{labels}" not in template:
        raise ValueError("the template has no {labels}, where the allowed labels are listed")
    listed = ""
    if list_labels:
        listed = " (" + "; ".join(f"{name} one of {', '.join(allowed)}"
                                  for name, allowed in labels.items()) + ")"
    return template.replace("{labels}", listed)


LABELS = read_labels(LABELS_FILE)
PROMPT = prompt_template(read_prompt(PROMPT_FILE), LABELS, LIST_LABELS)


def output_problem(path, what, replaced=False):
    """Why `path` cannot be written as the `what` file (None when it can);
    a `replaced` file is written beside itself and renamed."""
    if os.path.isdir(path):
        return f"the {what} file {path} is a folder"
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return f"the folder of the {what} file {path} does not exist"
    if os.path.exists(path) and not os.access(path, os.W_OK):
        return f"the {what} file {path} cannot be written"
    if (replaced or not os.path.exists(path)) and not os.access(folder, os.W_OK | os.X_OK):
        return f"the {what} file {path} cannot be made: its folder is not writable"
    return None


# -- the answers file --------------------------------------------------------


def load_answers(path):
    """{id: its last record} of an answers file (empty when there is none),
    and how many lines could not be read (a line cut short by a crash)."""
    records, unreadable = {}, 0
    try:
        src = open(path, encoding="utf-8", errors="replace")
    except FileNotFoundError:
        return records, 0
    with src:
        for line in src:
            try:
                record = json.loads(line)
                records[str(record["id"])] = record
            except (ValueError, KeyError, TypeError):
                unreadable += line.strip() != ""
    return records, unreadable


class AnswersFile:
    """Appends records as JSON lines, each flushed at once; the file is
    opened at the first record, so a run that writes none leaves no file. A
    last line left unfinished by a crash is ended first, so that it stays
    the one unreadable line."""

    def __init__(self, path):
        self.path = path
        self.out = None

    def _open(self):
        torn = False
        with contextlib.suppress(FileNotFoundError):
            with open(self.path, "rb") as existing:
                if existing.seek(0, os.SEEK_END):
                    existing.seek(-1, os.SEEK_END)
                    torn = existing.read(1) != b"\n"
        self.out = open(self.path, "a", encoding="utf-8")
        if torn:
            self.out.write("\n")

    def write(self, record):
        """Writes `record`; returns it, or the record of an unstructured
        answer when its answer has keys that JSON cannot hold."""
        try:
            line = json.dumps(record, ensure_ascii=False, default=repr)
        except (TypeError, ValueError):  # a literal with keys JSON has not
            record = dict(record, kind=UNSTRUCTURED, answer=repr(record["answer"]),
                          error=NOT_AN_OBJECT)
            line = json.dumps(record, ensure_ascii=False)
        if self.out is None:
            self._open()
        self.out.write(line + "\n")
        self.out.flush()
        return record

    def close(self):
        if self.out is not None:
            self.out.close()


class LazyFile:
    """A text file appended to, opened at the first write: a run that
    writes nothing leaves no file."""

    def __init__(self, path):
        self.path, self.out = path, None

    def write(self, text):
        if self.out is None:
            self.out = open(self.path, "a", encoding="utf-8")
        return self.out.write(text)

    def flush(self):
        if self.out is not None:
            self.out.flush()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        if self.out is not None:
            self.out.close()


def to_do(companies, records, retry_failed=False):
    """The companies still to ask: those without a record, and with
    `retry_failed` those whose last record is not a structured answer."""
    return [(pid, company) for pid, company in companies
            if pid not in records or (retry_failed and records[pid]["kind"] not in STRUCTURED)]


# -- the command's arguments ------------------------------------------------------


def add_job_arguments(parser):
    """The arguments the batch recipes share."""
    parser.add_argument("companies", nargs="?", default=SAMPLE,
                        help="one company a line, 'ID<TAB>text' or text ('-': standard input; "
                             "default: the sample examples/companies.txt)")
    parser.add_argument("--answers", help="answers file, appended to (default: answers.jsonl, "
                                          "standin-answers.jsonl with the stand-in)")
    parser.add_argument("--labelled", help="labelled file, rewritten (default: labelled.jsonl, "
                                           "standin-labelled.jsonl with the stand-in)")
    parser.add_argument("--retry-failed", action="store_true",
                        help="ask again the companies whose last record is not an answer")
    parser.add_argument("--labels", default=LABELS_FILE, metavar="FILE",
                        help="JSON file: each label field with its allowed labels "
                             "(default: examples/labels.json)")
    parser.add_argument("--prompt", default=PROMPT_FILE, metavar="FILE",
                        help="prompt template with {company}, and {labels} where --list-labels "
                             "lists the allowed labels (default: examples/prompt.txt)")
    parser.add_argument("--list-labels", action=argparse.BooleanOptionalAction,
                        default=LIST_LABELS,
                        help="list the allowed labels in the prompt (default: "
                             + ("yes" if LIST_LABELS else "no, which measured better") + ")")
    parser.add_argument("--gold", metavar="FILE",
                        help='JSON file of the right labels, {"<id>": {"industry": ...}}: '
                             "prints a Quality line")
    parser.add_argument("--searcher", choices=SEARCHERS,
                        help="label correction: label (exact or misspelt, else by meaning), "
                             "embedding (by meaning), fuzzy (by spelling); default: label when "
                             "the search extra is installed, else fuzzy")
    parser.add_argument("--max-tokens", type=int, metavar="N",
                        help="send max_tokens N with each request: a bound on the length "
                             "of an answer (default: none sent, the server's own limit)")
    parser.add_argument("--embedding-model", metavar="NAME_OR_FOLDER",
                        help="the embedding model of the label and embedding searchers (a hub "
                             "name or a folder; default: the searchers' own)")
    return parser


@dataclass
class Job:
    """The checked settings of a batch command."""
    companies: list
    answers: str
    labelled: str
    labels: dict
    template: str
    gold: object


def read_job(parser, args, offline):
    """The files a command names, read and checked before any request: a
    bad one ends it with a clear message (exit status 2)."""
    def read(path, reader, what):
        try:
            return reader(path)
        except (OSError, ValueError, UnicodeDecodeError) as exc:
            parser.error(f"cannot read the {what} {path}: {exc}")

    def companies_of(path):
        if path == "-":
            return read_companies(sys.stdin)
        with open(path, encoding="utf-8") as src:
            return read_companies(src)

    labels = read(args.labels, read_labels, "labels file")
    template = read(args.prompt, read_prompt, "prompt template")
    try:
        template = prompt_template(template, labels, args.list_labels)
    except ValueError as exc:
        parser.error(f"cannot use the prompt template {args.prompt}: {exc}")
    gold = read(args.gold, read_gold, "gold file") if args.gold else None
    companies = read(args.companies, companies_of, "companies file")
    prefix = "standin-" if offline else ""
    answers = args.answers or f"{prefix}answers.jsonl"
    labelled = args.labelled or f"{prefix}labelled.jsonl"
    outputs = [(answers, "answers", False), (labelled, "labelled", True)]
    if getattr(args, "log", None):
        outputs.append((args.log, "log", False))
    for path, what, replaced in outputs:
        problem = output_problem(path, what, replaced)
        if problem:
            parser.error(problem)
    return Job(companies, answers, labelled, labels, template, gold)
