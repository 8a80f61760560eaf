"""The recipes under examples/, run against a scripted chat-completions
server on 127.0.0.1: imported and driven directly (with the pauses between
attempts made instant), and as scripts, also offline, with no argument."""

import asyncio
import builtins
import contextlib
import io
import logging
import sys
import time
import types

import pytest

from http_server import Answer
from recipe_fakes import (  # noqa: F401  (fixtures)
    EXAMPLES, FAIL_500, FAIL_500_TEXT, FENCED, by_prompt, completion, example, ok,
    prompt_of, script,
)
from vesk_llms.postprocessing.tagsmith import normalize_result_labels
from vesk_llms.providers import chatport
from vesk_llms.providers.chatport import LLMChatError, async_chat, llm_postprocess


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


# -- call_options.py ---------------------------------------------------------


def test_per_call_headers_and_timeout_reach_the_transport(example, server, url, pauses):
    options_recipe = example("call_options")

    def answer(received):
        if "slow" in prompt_of(received):
            return Answer(delay=30, json=completion("late"))
        return ok(received.headers.get("X-Request-Id", "none"))

    server.default = answer

    async def main():
        with options_recipe.per_call_options():
            one = await options_recipe.chat_with("hi", headers={"X-Request-Id": "a"}, llm_url=url)
            plain = await async_chat("hi", llm_url=url)
            many = await asyncio.gather(*(
                options_recipe.chat_with(f"hi {n}", headers={"X-Request-Id": f"b{n}"},
                                         llm_url=url)
                for n in range(3)))
            with pytest.raises(LLMChatError) as info:
                await options_recipe.chat_with("slow", timeout=0.3, max_tries=1, llm_url=url)
        return one[0], plain[0], [a for a, _ in many], info.value.__cause__

    transport = chatport.async_call_api
    one, plain, many, timed_out = asyncio.run(main())
    assert chatport.async_call_api is transport
    assert (one, plain, many) == ("a", "none", ["b0", "b1", "b2"])
    assert "status=None" in str(timed_out) and "timeout = 0.3 s" in str(timed_out)
    # the run's own headers go with every request, the extra ones beside them
    assert {r.headers["Content-Type"] for r in server.requests} == {"application/json"}
    assert all("Authorization" in r.headers for r in server.requests)


# -- log_records.py ------------------------------------------------------------


def test_progress_records_carry_their_prompt_id(example, server, url, pauses, capfd):
    records_recipe = example("log_records")
    server.default = by_prompt({"one": [FAIL_500, ok("1")], "two": [ok("2")]})
    seen = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append((record.prompt_id, record.levelno, record.getMessage()))

    logger = logging.getLogger("test-log-records")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(Keep())
    stdout = sys.stdout
    answers = asyncio.run(records_recipe.logged_batch({"p1": "one", "p2": "two"}, logger,
                                                      llm_url=url))
    assert answers == {"p1": "1", "p2": "2"}
    assert sorted(seen) == sorted([
        ("p1", logging.WARNING, failure_line(1, 3, FAIL_500_TEXT)),
        ("p1", logging.INFO, success_line(2)),
        ("p2", logging.INFO, success_line(1)),
    ])
    assert sys.stdout is stdout
    assert printed(capfd) == []


# -- standin.py ----------------------------------------------------------------


def test_standin_answers_as_asked(example, pauses):
    standin = example("standin")
    behaviour = standin.Behaviour(fail_first=1, api_key="sk-right-key-0001")
    prompt = 'Classify this company. Answer with a JSON object: {}'

    async def chat(text, key="sk-right-key-0001", **options):
        try:
            answer, _ = await async_chat(prompt.format(text), llm_url=server.url, api_key=key,
                                         is_format=True, **options)
        except LLMChatError as exc:
            return str(exc.__cause__)
        return answer

    with standin.StandIn(behaviour) as server, contextlib.redirect_stdout(None):
        assert asyncio.run(chat("ACME Savings, a bank, 40 staff")) == {
            "name": "ACMESavings", "industry": "Finance", "size": "small"}
        assert pauses == [1] and server.requests == 2
        assert asyncio.run(chat("Corner Shop [stand-in: prose]")).startswith("Sure!")
        failed = asyncio.run(chat("x [stand-in: status=503]", max_tries=1))
        assert failed.startswith("接口请求失败，status=503")
        assert "status=401" in asyncio.run(chat("ACME", key="sk-wrong-key-0002", max_tries=1))


def test_standin_in_strict_mode_refuses_a_member_it_does_not_know(example):
    from http_server import call

    standin = example("standin")
    body = {"model": "m", "messages": [{"role": "user", "content": "Say hello"}],
            "temperature": 0.1}
    with standin.StandIn(standin.Behaviour(strict=True)) as server:
        refused = call(server.url, payload={**body, "enable_thinking": False, "top_k": 5})
        taken = call(server.url, payload=body)
    assert refused == {"status": 422, "error": {
        "detail": "Unexpected fields in the request: {'enable_thinking', 'top_k'}"}}
    assert taken["choices"][0]["message"]["content"].startswith("Hello!")


# -- the examples as scripts ------------------------------------------------

SCRIPTS = [
    ("quickstart.py", [], 'Parsed answer: {"name": "ACMESavings&Loans", "industry": "Finace", '
                          '"size": "small"}'),
    ("typed_usage.py", [], "chat answer: {'name': 'ACMESavings&Loans', 'industry': 'Finace', "
                           "'size': 'small'}"),
    ("retries.py", [], "Answer: " + FENCED.splitlines()[0]),
    ("quiet_progress.py", ["one", "two"], "chat INFO " + success_line(1)),
    ("deadline.py", ["--seconds", "20", "a", "b"], "2 of 2 prompts answered in time"),
    ("keep_spaces.py", ["--strict"],
     'Answer: {"name": "ACME Savings & Loans", "industry": "Finace", "size": "small"}'),
    ("cutoff_search.py", [],
     'Normalised: {"name": "ACMESavings&Loans", "industry": "Finance", "size": "small"}'),
    ("batch_labels.py", ["companies.txt", "--log", "chat.log"],
     "Answers in answers.jsonl, labelled in labelled.jsonl"),
    ("call_options.py", [], "One call: " + FENCED.splitlines()[0]),
    ("log_records.py", [], "INFO [greet-1] " + success_line(1)),
]


@pytest.mark.parametrize("name, args, line", SCRIPTS, ids=[s[0] for s in SCRIPTS])
def test_example_runs_as_a_script(server, url, script, tmp_path, name, args, line):
    server.default = ok(FENCED)
    (tmp_path / "companies.txt").write_text("ACME\n\nBeta Clinic\nGamma School\n", "utf-8")
    done = script(name, *args, LLM_URL=url, LLM_API_KEY="sk-script-secret")
    assert done.returncode == 0, done.stderr
    assert line in done.stdout.splitlines(), done.stdout
    assert "sk-script-secret" not in done.stdout + done.stderr
    assert "stand-in" not in done.stderr
    assert {r.headers["Authorization"] for r in server.requests} == {"Bearer sk-script-secret"}
    assert "Warning" not in done.stderr and "Unclosed" not in done.stderr, done.stderr


def test_quickstart_needs_no_key_reads_the_model_and_exits_130_on_ctrl_c(server, url, tmp_path):
    import signal
    import subprocess

    from recipe_fakes import script_env

    server.default = Answer(delay=60, json=completion(FENCED))  # cut short when the server stops
    env = {**script_env(), "LLM_URL": url, "LLM_MODEL": "my-local-model"}
    # Ctrl-C as a terminal delivers it: a test run in the background of a
    # non-interactive shell (as CI runs its passes) inherits SIGINT ignored
    process = subprocess.Popen([sys.executable, str(EXAMPLES / "quickstart.py")], cwd=tmp_path,
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        for _ in range(600):
            if server.requests:
                break
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
    assert process.returncode == 130, stderr
    assert "Interrupted" in stderr and "Traceback" not in stderr, stderr
    [received] = server.requests
    assert received.json()["model"] == "my-local-model"
    assert received.headers["Authorization"] == "Bearer None"  # no key: none needed


@pytest.mark.parametrize("name", ["quickstart.py", "batch_labels.py", "ray_labels.py"])
def test_ctrl_c_while_a_recipe_still_imports_ends_it_without_a_traceback(name, tmp_path):
    import signal
    import subprocess

    from recipe_fakes import script_env

    # -X importtime writes a line as each import ends: the first of
    # multidict's comes while the package's HTTP stack is being imported
    process = subprocess.Popen([sys.executable, "-X", "importtime", str(EXAMPLES / name)],
                               cwd=tmp_path, env=script_env(), stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        seen = []
        for line in process.stderr:
            seen.append(line)
            if "multidict" in line:
                break
        assert any("| endpoint" in line for line in seen), "endpoint is not imported first"
        process.send_signal(signal.SIGINT)
        rest = process.stderr.read()
        process.wait(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
        process.stderr.close()
    told = [line for line in rest.splitlines() if not line.startswith("import time:")]
    assert process.returncode in (130, -signal.SIGINT), rest
    assert told == ["Interrupted"], told


@pytest.mark.parametrize("name", ["retries.py", "quickstart.py", "cutoff_search.py"])
def test_recipes_leave_out_a_member_and_refuse_a_url_without_a_scheme(server, url, script,
                                                                      name):
    server.default = ok(FENCED)
    done = script(name, "--url", url, "--omit-field", "enable_thinking")
    assert done.returncode == 0, done.stderr
    [received] = server.requests
    assert "enable_thinking" not in received.json() and "temperature" in received.json()

    done = script(name, "--url", "127.0.0.1:8000/v1/chat/completions")
    assert done.returncode == 2
    assert "is not an http:// or https:// URL" in done.stderr and "Traceback" not in done.stderr


HELPERS = {"corrections.py", "endpoint.py", "endpoint_guard.py", "job_files.py", "searchers.py",
           "standin.py"}

# What each recipe shows offline, against the stand-in: a line of its output
# (the start of one, for those ending in "...").
OFFLINE = [
    ("quickstart.py", [], "Corrected industry: ..."),
    ("retries.py", [], success_line(3)),
    ("quiet_progress.py", [], "Answer 'Hello! This is the stand-in endpoint answering: Say hello'"
                              " after: " + success_line(1)),
    ("deadline.py", [], "1 of 2 prompts answered in time"),
    ("keep_spaces.py", [],
     'Answer: {"name": "ACME Savings & Loans", "industry": "Finance", "size": "small"}'),
    ("keep_spaces.py", ["--strict"], "LLM chat failed on attempt 1/3: answer is not JSON: ..."),
    ("cutoff_search.py", [],
     'Normalised: {"name": "ACMESavings&Loans", "industry": null, "size": "medium"}'),
    ("typed_usage.py", [], "normalised: {'name': 'ACME', 'industry': 'Finance', 'size': 'small'}"),
    ("batch_labels.py", [], "Answers in standin-answers.jsonl, labelled in standin-labelled.jsonl"),
    ("call_options.py", [], "Not answered within 0.5 s: 接口请求失败，status=None, error=..."),
    ("log_records.py", [], "WARNING [greet-2] LLM chat failed on attempt 1/3: ..."),
    ("ray_labels.py", [], "Answers in standin-answers.jsonl, labelled in standin-labelled.jsonl"),
]
NEEDS = {"ray_labels.py": "ray.data"}  # the engine extra
SKIPPED = "Ray is not installed: bash scripts/test.sh --engine installs the engine extra"


def test_every_recipe_has_an_offline_run():
    recipes = {path.name for path in EXAMPLES.glob("*.py")} - HELPERS
    assert recipes == {name for name, _, _ in OFFLINE}


@pytest.mark.parametrize("name, args, line", OFFLINE,
                         ids=[" ".join([name, *args]) for name, args, _ in OFFLINE])
def test_recipe_runs_offline(script, name, args, line):
    if name in NEEDS:
        pytest.importorskip(NEEDS[name], reason=SKIPPED)
    done = script(name, *args, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    assert any(matches(shown, line) for shown in done.stdout.splitlines()), done.stdout
    if name == "quickstart.py":
        # by meaning with the label searcher, else (said in a line) by spelling
        corrected = ("'Banking' -> 'Finance'" if "Label correction: LabelSearcher" in done.stderr
                     else "'Finace' -> 'Finance'")
        assert f"Corrected industry: {corrected}" in done.stdout.splitlines(), done.stdout
    assert "Traceback" not in done.stderr and "Unclosed" not in done.stderr, done.stderr
    if name != "typed_usage.py":
        said = [shown for shown in done.stderr.splitlines() if "stand-in" in shown
                or shown.startswith("Local chat endpoint at ")]
        assert len(said) == 1, done.stderr
