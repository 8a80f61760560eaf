"""The recipes under examples/, run against a scripted chat-completions
server on 127.0.0.1: imported and driven directly (with the pauses between
attempts made instant), and as scripts."""

import asyncio
import builtins
import contextlib
import importlib
import io
import json
import logging
import os
import subprocess
import sys
import types
from pathlib import Path

import pytest

from http_server import Answer
from vesk_llms.postprocessing.tagsmith import normalize_result_labels
from vesk_llms.providers import chatport
from vesk_llms.providers.chatport import LLMChatError, async_chat, llm_postprocess

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
FENCED = '```json\n{"name": "ACME Savings & Loans", "industry": "Finace", "size": "small"}\n```'


def completion(content):
    return {
        "id": "chatcmpl-1",
        "object": "chat.completion",
        "choices": [
            {"index": 0, "message": {"role": "assistant", "content": content},
             "finish_reason": "stop"}
        ],
    }


def prompt_of(received):
    return received.json()["messages"][0]["content"]


def by_prompt(answers):
    """An answer source: for each request, the next answer scripted for its
    prompt (a key of `answers` found in it); the last one repeats."""
    queues = {key: list(script) for key, script in answers.items()}

    def answer(received):
        prompt = prompt_of(received)
        [key] = [key for key in queues if key in prompt]
        queue = queues[key]
        return queue.pop(0) if len(queue) > 1 else queue[0]

    return answer


def ok(content):
    return Answer(json=completion(content))


FAIL_500 = Answer(status=500, json={"error": {"message": "overloaded"}})
FAIL_500_TEXT = "接口请求失败，status=500, error={'error': {'message': 'overloaded'}}"


@pytest.fixture(scope="module")
def example():
    """Imports an example module by name, examples/ first on sys.path."""
    sys.path.insert(0, str(EXAMPLES))
    try:
        yield importlib.import_module
    finally:
        sys.path.remove(str(EXAMPLES))


@pytest.fixture
def pauses(monkeypatch):
    """The module's asyncio rebound to one whose sleep records the pause and
    returns at once."""
    recorded = []

    def sleep(delay):
        recorded.append(delay)
        return asyncio.sleep(0)

    monkeypatch.setattr(chatport, "asyncio", types.SimpleNamespace(sleep=sleep))
    return recorded


@pytest.fixture
def endless_pauses(monkeypatch):
    """The module's asyncio rebound to one whose sleep never returns: a run
    that fails an attempt then stays in its pause."""
    recorded = []

    def sleep(delay):
        recorded.append(delay)
        return asyncio.get_running_loop().create_future()

    monkeypatch.setattr(chatport, "asyncio", types.SimpleNamespace(sleep=sleep))
    return recorded


def printed(capfd):
    return capfd.readouterr().out.splitlines()


def failure_line(attempt, tries, text):
    return f"LLM chat failed on attempt {attempt}/{tries}: {text}"


def success_line(attempt):
    return f"LLM chat completed successfully on attempt {attempt}"


# -- retries.py ------------------------------------------------------------

# An attempt's failure as the server produces it, the text the attempt's
# LLMChatError carries (exact, or its start when it ends in "..."), and the
# exception that one is raised from.
RETRIED = [
    ("server error", FAIL_500, FAIL_500_TEXT, None),
    ("text error body", Answer(status=503, body="upstream down", content_type="text/plain"),
     "接口请求失败，status=503, error='upstream down'", None),
    ("dropped connection", Answer(drop=True), "接口请求失败，status=None, error='...", None),
    ("2xx body not JSON", Answer(body="<html>busy</html>", content_type="text/html"),
     "接口请求失败，status=None, error='JSONDecodeError: ...", None),
    ("no choices", Answer(json={"id": "x"}), "无法从响应中提取聊天内容：{'id': 'x'}", KeyError),
    ("empty choices", Answer(json={"choices": []}),
     "无法从响应中提取聊天内容：{'choices': []}", IndexError),
    ("content not text", ok(["a"]), "聊天内容类型错误：list", None),
    ("blank content", ok(" \n\t"), "聊天接口返回了空内容", None),
]


def matches(text, expected):
    if expected.endswith("..."):
        return text.startswith(expected[:-3])
    return text == expected


@pytest.mark.parametrize("answer, text, origin", [c[1:] for c in RETRIED],
                         ids=[c[0] for c in RETRIED])
def test_every_failed_attempt_is_retried_and_the_last_one_is_the_cause(
    example, server, url, pauses, capfd, answer, text, origin
):
    retries = example("retries")
    server.default = answer

    with pytest.raises(LLMChatError) as info:
        asyncio.run(async_chat("hello", llm_url=url, max_tries=3))

    final, *rest = retries.failure_chain(info.value)
    assert final.args == ("LLM chat failed after 3 attempts",)
    assert final.__suppress_context__
    last = rest[0]
    assert type(last) is LLMChatError and matches(str(last), text), str(last)
    assert [type(e) for e in rest[1:]] == ([origin] if origin else [])
    lines = printed(capfd)
    assert [line.partition(": ")[0] for line in lines] == [
        f"LLM chat failed on attempt {n}/3" for n in (1, 2, 3)
    ]
    assert all(matches(line.partition(": ")[2], text) for line in lines)
    assert lines[-1] == failure_line(3, 3, str(last))
    assert pauses == [1, 2]
    assert len(server.requests) == 3


def test_explained_failure_and_a_late_success(example, server, url, pauses, capfd):
    retries = example("retries")
    server.default = FAIL_500
    answer, failure = asyncio.run(retries.chat_or_explain("hello", tries=2, llm_url=url))
    assert answer is None
    assert failure == [
        "LLMChatError: LLM chat failed after 2 attempts",
        f"  LLMChatError: {FAIL_500_TEXT}",
    ]

    server.script(FAIL_500, Answer(drop=True), FAIL_500, ok("at last"))
    answer, failure = asyncio.run(retries.chat_or_explain("hello", tries=4, llm_url=url))
    assert (answer, failure) == ("at last", None)
    lines = printed(capfd)
    assert lines[-1] == success_line(4)
    assert [line.partition(": ")[0] for line in lines[-4:-1]] == [
        f"LLM chat failed on attempt {n}/4" for n in (1, 2, 3)
    ]
    assert pauses == [1, 1, 2, 4]


def test_pauses_double_up_to_eight_seconds(server, url, pauses):
    server.default = FAIL_500
    with pytest.raises(LLMChatError, match="after 7 attempts"):
        asyncio.run(async_chat("hello", llm_url=url, max_tries=7))
    assert pauses == [1, 2, 4, 8, 8, 8]
    assert all(type(p) is int for p in pauses)


class Refused(Exception):
    pass


async def raising_transport(url, *, headers, payload):
    raise Refused("no route")


def raising_postprocess(text):
    raise ValueError("not what I wanted")


@pytest.mark.parametrize(
    "name, replacement, error, requests",
    [
        ("async_call_api", raising_transport, Refused, 0),
        ("llm_postprocess", raising_postprocess, ValueError, 1),
    ],
    ids=["transport", "postprocess"],
)
def test_other_errors_end_the_run_unretried(
    server, url, pauses, capfd, monkeypatch, name, replacement, error, requests
):
    server.default = ok("[1, 2]")
    monkeypatch.setattr(chatport, name, replacement)
    with pytest.raises(error):
        asyncio.run(async_chat("hello", llm_url=url, is_format=True))
    assert pauses == []
    assert printed(capfd) == []
    assert len(server.requests) == requests


def test_retries_script_reports_the_chain(server, url, script):
    server.default = Answer(json={"choices": []})
    done = script("retries.py", "--url", url, "--tries", "1")
    assert done.returncode == 1
    assert done.stdout.splitlines() == [
        failure_line(1, 1, "无法从响应中提取聊天内容：{'choices': []}"),
        "LLMChatError: LLM chat failed after 1 attempts",
        "  LLMChatError: 无法从响应中提取聊天内容：{'choices': []}",
        "    IndexError: list index out of range",
    ]


# -- quiet_progress.py -----------------------------------------------------


def test_quiet_chat_prints_nothing_and_restores_stdout(example, server, url, pauses, capfd):
    quiet = example("quiet_progress")
    server.script(FAIL_500, ok("hi"))
    stdout = sys.stdout
    answer, _ = asyncio.run(quiet.quiet_chat("hello", llm_url=url))
    assert answer == "hi"
    assert sys.stdout is stdout
    assert printed(capfd) == []
    assert len(server.requests) == 2


def test_rebinding_print_does_not_reach_the_lines(server, url, capfd, monkeypatch):
    # The print taken at import writes to sys.stdout as it is at each line.
    seen = []
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: seen.append(args))
    monkeypatch.setattr(chatport, "print", seen.append, raising=False)
    server.default = ok("hi")
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        asyncio.run(async_chat("hello", llm_url=url))
    asyncio.run(async_chat("hello", llm_url=url))
    assert seen == []
    assert buffer.getvalue() == success_line(1) + "\n"
    assert printed(capfd) == [success_line(1)]


def test_a_stream_that_fails_ends_the_run_unretried(example, server, url, pauses):
    class Broken:
        def write(self, text):
            raise OSError("disk full")

    server.default = ok("hi")
    with pytest.raises(OSError, match="disk full"), contextlib.redirect_stdout(Broken()):
        asyncio.run(async_chat("hello", llm_url=url))
    assert len(server.requests) == 1 and pauses == []


def test_progress_lines_go_to_the_logger(example, server, url, pauses, capfd, caplog):
    quiet = example("quiet_progress")
    server.default = by_prompt({"one": [FAIL_500, ok("1")], "two": [ok("2")]})
    with caplog.at_level(logging.INFO, logger="chat"):
        results = asyncio.run(
            quiet.logged_chats(["one", "two"], logging.getLogger("chat"), llm_url=url)
        )
    assert [answer for answer, _ in results] == ["1", "2"]
    assert sorted(r.getMessage() for r in caplog.records if r.name == "chat") == sorted(
        [failure_line(1, 3, FAIL_500_TEXT), success_line(2), success_line(1)]
    )
    assert printed(capfd) == []


def test_each_run_keeps_its_own_lines(example, server, url, pauses, capfd):
    quiet = example("quiet_progress")
    server.default = by_prompt({
        "alpha": [FAIL_500, FAIL_500, ok("A")],
        "beta": [FAIL_500, ok("B")],
        "gamma": [ok("C")],
    })
    stdout = sys.stdout
    results = asyncio.run(
        quiet.chats_with_their_lines(["alpha", "beta", "gamma"], llm_url=url)
    )
    assert results == [
        ("A", [failure_line(1, 3, FAIL_500_TEXT), failure_line(2, 3, FAIL_500_TEXT),
               success_line(3)]),
        ("B", [failure_line(1, 3, FAIL_500_TEXT), success_line(2)]),
        ("C", [success_line(1)]),
    ]
    assert sys.stdout is stdout
    assert printed(capfd) == []


def test_run_lines_pass_other_output_on(example):
    quiet = example("quiet_progress")
    elsewhere = io.StringIO()
    with contextlib.redirect_stdout(quiet.RunLines(elsewhere)):
        print("outside any run")
    assert elsewhere.getvalue() == "outside any run\n"


# -- deadline.py -----------------------------------------------------------


def test_deadline_passes_while_waiting_for_the_answer(example, server, url, capfd):
    deadline = example("deadline")
    server.default = Answer(delay=30, json=completion("too late"))
    assert asyncio.run(deadline.chat_within(0.2, "hello", llm_url=url)) is None
    assert len(server.requests) == 1
    assert printed(capfd) == []


def test_deadline_passes_in_a_pause(example, server, url, endless_pauses, capfd):
    deadline = example("deadline")
    server.default = FAIL_500
    assert asyncio.run(deadline.chat_within(0.2, "hello", llm_url=url)) is None
    assert endless_pauses == [1]
    assert len(server.requests) == 1
    assert printed(capfd) == [failure_line(1, 3, FAIL_500_TEXT)]


def test_batch_keeps_what_was_answered_in_time(example, server, url, pauses, capfd):
    deadline = example("deadline")
    server.default = by_prompt({
        "quick": [ok("fast")],
        "late": [Answer(delay=30, json=completion("slow"))],
        "retried": [FAIL_500, ok("second")],
        "broken": [FAIL_500],
    })
    prompts = ["quick", "late", "retried", "broken"]
    answers = asyncio.run(deadline.batch_within(0.5, prompts, llm_url=url))
    assert answers == {0: "fast", 2: "second"}
    assert sum("late" in prompt_of(r) for r in server.requests) == 1


@pytest.mark.parametrize("where", ["waiting for the answer", "in a pause"])
def test_cancelling_stops_the_run_at_once(example, server, url, monkeypatch, capfd, where):
    deadline = example("deadline")
    pauses = []

    async def main():
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()

        def pause(delay):
            # the failure has been reported: stop the run in its pause
            pauses.append(delay)
            stop.set()
            return loop.create_future()

        def answer(received):
            if where == "in a pause":
                return FAIL_500
            loop.call_soon_threadsafe(stop.set)
            return Answer(delay=30, json=completion("too late"))

        monkeypatch.setattr(chatport, "asyncio", types.SimpleNamespace(sleep=pause))
        server.default = answer
        result = await deadline.cancel_when(stop, "hello", llm_url=url)
        return result, asyncio.all_tasks() - {asyncio.current_task()}

    result, left = asyncio.run(main())
    assert result is None
    assert left == set()
    assert len(server.requests) == 1
    if where == "in a pause":
        assert pauses == [1]
        assert printed(capfd) == [failure_line(1, 3, FAIL_500_TEXT)]
    else:
        assert pauses == []
        assert printed(capfd) == []


def test_cancel_when_returns_an_answer_that_came_first(example, server, url):
    deadline = example("deadline")

    async def main():
        return await deadline.cancel_when(asyncio.Event(), "hello", llm_url=url)

    server.default = ok("in time")
    assert asyncio.run(main()) == "in time"


# -- keep_spaces.py --------------------------------------------------------

PARSED = [
    (FENCED, {"name": "ACME Savings & Loans", "industry": "Finace", "size": "small"}),
    ('```\n[1, "a b"]\n```', [1, "a b"]),
    ('  {"ok": true, "v": null}\n', {"ok": True, "v": None}),
    ("{'a': 'x y', 'b': (1, 2)}", {"a": "x y", "b": (1, 2)}),
    ("Hello world\n", "Hello world"),
    ("```json\nnot json at all\n```", "not json at all"),
    ("[" * 5000, "[" * 5000),
]


@pytest.mark.parametrize("text, value", PARSED)
def test_parse_keeping_spaces(example, text, value):
    keep = example("keep_spaces")
    assert keep.parse_keeping_spaces(text) == value


@pytest.mark.parametrize("text", [
    '```json\n{"a":[1,2],"b":{"c":null}}\n```', "[1,2,3]", "{'k':(1,'v')}", "plain",
])
def test_parse_keeping_spaces_agrees_with_the_default_on_text_without_spaces(example, text):
    keep = example("keep_spaces")
    assert keep.parse_keeping_spaces(text) == llm_postprocess(text)


def test_structured_chat_keeps_spaces_and_restores_the_default(example, server, url, capfd):
    keep = example("keep_spaces")
    server.default = ok(FENCED)
    default = chatport.llm_postprocess
    answer = asyncio.run(keep.structured_chat("classify", llm_url=url))
    assert answer["name"] == "ACME Savings & Loans"
    assert chatport.llm_postprocess is default
    answer, _ = asyncio.run(async_chat("classify", llm_url=url, is_format=True))
    assert answer["name"] == "ACMESavings&Loans"


def test_rebinding_reaches_runs_already_going(example, server, url, pauses):
    keep = example("keep_spaces")

    async def main():
        run = asyncio.ensure_future(async_chat("classify", llm_url=url, is_format=True))
        await asyncio.sleep(0)  # the run has started
        with keep.postprocessing(keep.parse_keeping_spaces):
            return await run

    server.default = ok(FENCED)
    answer, _ = asyncio.run(main())
    assert answer["name"] == "ACME Savings & Loans"


def test_strict_parsing_retries_answers_that_do_not_parse(example, server, url, pauses, capfd):
    keep = example("keep_spaces")
    server.script(ok("Sure! Here it is: name ACME"), ok('{"name": "ACME Savings"}'))
    answer = asyncio.run(keep.structured_chat("classify", strict=True, llm_url=url))
    assert answer == {"name": "ACME Savings"}
    assert printed(capfd) == [
        failure_line(1, 3, "answer is not JSON: 'Sure! Here it is: name ACME'"),
        success_line(2),
    ]
    assert pauses == [1]


# -- cutoff_search.py ------------------------------------------------------

INDUSTRIES = ["Finance", "Healthcare", "Education", "Retail"]


@pytest.mark.parametrize(
    "text, cutoff, topk, found",
    [
        ("Finace", None, 1, ["Finance"]),
        ("Finace", 80, 1, ["Finance"]),
        ("Banking", None, 1, ["Education"]),  # always a closest label
        ("Banking", 80, 1, []),
        ("Banking", 80, 2, []),
        ("Retail shop", 80, 2, ["Retail"]),
    ],
)
def test_cutoff_searcher(example, text, cutoff, topk, found):
    searchers = example("searchers")
    searcher = searchers.FuzzyLabelSearcher(INDUSTRIES, score_cutoff=cutoff)
    matches_ = searcher.similarity_search(text, topk=topk)
    assert [m.page_content for m in matches_] == found
    assert all(m.score >= (cutoff or 0) for m in matches_)


def test_nothing_found_raises_index_error_or_takes_the_fallback(example):
    cutoff = example("cutoff_search")
    labels = cutoff.LABELS
    result = {"name": "ACME", "industry": "Banking", "size": "smal"}
    fields = ["industry", "size"]
    searchers = cutoff.searchers_for(labels, 80)

    with pytest.raises(IndexError):
        normalize_result_labels(result, labels, fields, searchers)

    for fallback in (None, "Other"):
        wrapped = {f: cutoff.WithFallback(s, fallback) for f, s in searchers.items()}
        assert normalize_result_labels(result, labels, fields, wrapped) == {
            "name": "ACME", "industry": fallback, "size": "small",
        }

    fixed, unresolved = cutoff.normalise_each_field(result, labels, fields, searchers)
    assert fixed == {"name": "ACME", "industry": "Banking", "size": "small"}
    assert unresolved == ["industry"]
    assert result == {"name": "ACME", "industry": "Banking", "size": "smal"}


def test_classify_sets_none_where_nothing_is_close(example, server, url):
    cutoff = example("cutoff_search")
    server.default = ok('{"name": "ACME", "industry": "Banking", "size": "medum"}')
    result = asyncio.run(cutoff.classify(cutoff.PROMPT, 80, llm_url=url))
    assert result == {"name": "ACME", "industry": None, "size": "medium"}


# -- batch_labels.py -------------------------------------------------------

COMPANIES = [f"company {i:02d}" for i in range(25)]
MISSPELT = {"Finance": "Finace", "Healthcare": "Helthcare", "Education": "Educaton",
            "Retail": "Retial"}


def company_answer(received):
    """A fenced JSON answer naming the company of the prompt, with a
    misspelt industry label; company 07 fails every attempt, every third one
    fails its first."""
    prompt = prompt_of(received)
    number = int(prompt.rpartition(" ")[2])
    if number == 7:
        return FAIL_500
    return ok(answer_for(number))


def answer_for(number):
    industry = list(MISSPELT.values())[number % 4]
    size = ["small", "medium", "large"][number % 3]
    return f'```json\n{{"name": "company {number:02d}", "industry": "{industry}", "size": "{size}"}}\n```'


def first_failing(source):
    seen = set()

    def answer(received):
        prompt = prompt_of(received)
        if int(prompt.rpartition(" ")[2]) % 3 == 0 and prompt not in seen:
            seen.add(prompt)
            return FAIL_500
        return source(received)

    return answer


@pytest.fixture(params=["tqdm", "plain"])
def progress(request, example, monkeypatch):
    batch = example("batch_labels")
    if request.param == "tqdm":
        pytest.importorskip("tqdm")
        monkeypatch.setattr(batch, "tqdm", importlib.import_module("tqdm").tqdm)
    else:
        monkeypatch.setattr(batch, "tqdm", None)
    return request.param


def prompts():
    return [f"Classify: {company}" for company in COMPANIES]


def test_batch_writes_every_answer_then_labels_them(
    example, server, url, pauses, capfd, tmp_path, progress
):
    batch = example("batch_labels")
    server.default = first_failing(company_answer)
    answers, labelled = tmp_path / "answers.jsonl", tmp_path / "labelled.jsonl"
    log = io.StringIO()
    bar = io.StringIO()

    failed = asyncio.run(batch.chat_batch(prompts(), answers, concurrency=4, log=log,
                                          progress_file=bar, llm_url=url))

    assert failed == 1
    raw = [json.loads(line) for line in answers.read_text(encoding="utf-8").splitlines()]
    assert sorted(r["index"] for r in raw) == list(range(25))
    for record in raw:
        number = record["index"]
        assert record["prompt"] == prompts()[number]
        if number == 7:
            assert record["answer"] is None
            assert record["error"] == f"LLM chat failed after 3 attempts: {FAIL_500_TEXT}"
        else:
            assert record["error"] is None
            assert record["answer"] == llm_postprocess(answer_for(number))

    records = batch.normalise_answers(answers, labelled)
    assert [json.loads(line) for line in labelled.read_text(encoding="utf-8").splitlines()] \
        == records
    assert [r["index"] for r in records] == list(range(25))
    industries = list(MISSPELT)
    for record in records:
        number = record["index"]
        if number != 7:
            assert record["answer"] == {
                "name": f"company{number:02d}",
                "industry": industries[number % 4],
                "size": ["small", "medium", "large"][number % 3],
            }

    lines = log.getvalue().splitlines()
    assert sorted(lines) == sorted(
        [success_line(2)] * 9 + [success_line(1)] * 15
        + [failure_line(1, 3, FAIL_500_TEXT)] * 10
        + [failure_line(n, 3, FAIL_500_TEXT) for n in (2, 3)]
    )
    assert printed(capfd) == []
    shown = bar.getvalue()
    if progress == "tqdm":
        assert "25/25" in shown
    else:
        assert shown.splitlines() == ["10/25 prompts", "20/25 prompts", "25/25 prompts"]


def test_batch_never_runs_more_chats_than_its_limit(example, server, url, monkeypatch, tmp_path):
    batch = example("batch_labels")
    server.default = lambda received: Answer(delay=0.05, json=completion('{"size": "small"}'))
    in_flight, most = 0, 0
    transport = chatport.async_call_api

    async def counting(*args, **kwargs):
        nonlocal in_flight, most
        in_flight += 1
        most = max(most, in_flight)
        try:
            return await transport(*args, **kwargs)
        finally:
            in_flight -= 1

    monkeypatch.setattr(chatport, "async_call_api", counting)
    failed = asyncio.run(batch.chat_batch(prompts()[:12], tmp_path / "a.jsonl", concurrency=3,
                                          progress_file=io.StringIO(), llm_url=url))
    assert failed == 0
    assert most == 3
    assert len(server.requests) == 12


def test_batch_cut_short_stops_its_runs(example, server, url, tmp_path):
    batch = example("batch_labels")
    def answer(received):
        if prompt_of(received).endswith("company 00"):
            return ok('{"size": "small"}')
        return Answer(delay=30, json=completion("late"))

    server.default = answer
    answers = tmp_path / "answers.jsonl"

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(
                batch.chat_batch(prompts(), answers, concurrency=5,
                                 progress_file=io.StringIO(), llm_url=url),
                0.5,
            )
        return asyncio.all_tasks() - {asyncio.current_task()}

    assert asyncio.run(main()) == set()
    # five at once; the first one's place went to the sixth
    assert len(server.requests) == 6
    [record] = [json.loads(line) for line in answers.read_text(encoding="utf-8").splitlines()]
    assert record["index"] == 0 and record["answer"] == {"size": "small"}


# -- the examples as scripts ------------------------------------------------


@pytest.fixture
def script(tmp_path):
    """Runs an example as a script; returns the finished process."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHONIOENCODING"] = "utf-8"
    for name in ("LLM_URL", "LLM_MODEL", "LLM_API_KEY"):
        env.pop(name, None)

    def run(name, *args, **extra_env):
        return subprocess.run(
            [sys.executable, str(EXAMPLES / name), *args], cwd=tmp_path,
            env={**env, **extra_env}, capture_output=True, text=True, encoding="utf-8",
            timeout=120,
        )

    return run


SCRIPTS = [
    ("retries.py", [], "Answer: " + FENCED.splitlines()[0]),
    ("quiet_progress.py", ["one", "two"], "chat INFO " + success_line(1)),
    ("deadline.py", ["--seconds", "20", "a", "b"], "2 of 2 prompts answered in time"),
    ("keep_spaces.py", ["--strict"],
     'Answer: {"name": "ACME Savings & Loans", "industry": "Finace", "size": "small"}'),
    ("cutoff_search.py", [],
     'Normalised: {"name": "ACMESavings&Loans", "industry": "Finance", "size": "small"}'),
    ("batch_labels.py", ["companies.txt", "--log", "chat.log"],
     "3 of 3 prompts answered; answers in answers.jsonl, labelled in labelled.jsonl"),
]


@pytest.mark.parametrize("name, args, line", SCRIPTS, ids=[s[0] for s in SCRIPTS])
def test_example_runs_as_a_script(server, url, script, tmp_path, name, args, line):
    server.default = ok(FENCED)
    (tmp_path / "companies.txt").write_text("ACME\n\nBeta Clinic\nGamma School\n", "utf-8")
    done = script(name, *args, LLM_URL=url, LLM_API_KEY="sk-script-secret")
    assert done.returncode == 0, done.stderr
    assert line in done.stdout.splitlines(), done.stdout
    assert "sk-script-secret" not in done.stdout + done.stderr
    assert {r.headers["Authorization"] for r in server.requests} == {"Bearer sk-script-secret"}
    assert "Warning" not in done.stderr and "Unclosed" not in done.stderr, done.stderr


def test_batch_script_writes_its_files(server, url, script, tmp_path):
    server.default = ok(FENCED)
    (tmp_path / "companies.txt").write_text("ACME\nBeta Clinic\n", "utf-8")
    done = script("batch_labels.py", "--url", url, "companies.txt", "--log", "chat.log")
    assert done.returncode == 0, done.stderr
    labelled = [json.loads(line) for line in
                (tmp_path / "labelled.jsonl").read_text("utf-8").splitlines()]
    assert [r["answer"]["industry"] for r in labelled] == ["Finance", "Finance"]
    assert [r["prompt"].rpartition(": ")[2] for r in labelled] == ["ACME", "Beta Clinic"]
    assert (tmp_path / "chat.log").read_text("utf-8").splitlines() == [success_line(1)] * 2


def test_scripts_ask_for_an_endpoint(script):
    done = script("retries.py")
    assert done.returncode == 2
    assert "give the endpoint with --url or in LLM_URL" in done.stderr
