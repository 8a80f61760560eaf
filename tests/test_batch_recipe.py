"""examples/batch_labels.py: every result kept once, keyed by id, resumable;
an object found in the raw answer kept as recovered or repaired, answers
with none counted as failures; a request member the server refuses left
out; a rejected key, the same malformed-request answer to the first prompts
or an endpoint that cannot be reached stop the batch at once; labels,
prompt and gold labels from files; Ctrl-C ends it with a summary and exit
status 130."""

import asyncio
import dataclasses
import io
import json
import signal
import socket
import subprocess
import sys
import time

import pytest

from http_server import Answer
from recipe_fakes import (  # noqa: F401  (fixtures)
    EXAMPLES, FAIL_500, FAIL_500_TEXT, completion, example, ok, prompt_of, script,
    script_env,
)
from vesk_llms.providers import chatport

MISSPELT = ["Finace", "Helthcare", "Educaton", "Retial"]
INDUSTRIES = ["Finance", "Healthcare", "Education", "Retail"]
SIZES = ["small", "medium", "large"]


@pytest.fixture
def batch(example):
    return example("batch_labels")


@pytest.fixture
def files(example):
    return example("job_files")


@pytest.fixture
def corrections(example):
    return example("corrections")


def companies(count):
    return [(f"c{n:02d}", f"company {n:02d}") for n in range(count)]


def number_of(received):
    return int(prompt_of(received).rpartition(" ")[2])


def answer_for(number):
    industry = MISSPELT[number % 4]
    size = SIZES[number % 3]
    return (f'```json\n{{"name": "company {number:02d}", "industry": "{industry}", '
            f'"size": "{size}"}}\n```')


def left_open(number):
    """The answer of a model that stopped before the object's last brace."""
    return answer_for(number).removeprefix("```json\n").removesuffix("}\n```")


def faulty(prose=(), broken=(), retried=(), unclosed=()):
    """Answers for "company NN" prompts: prose for the numbers in `prose`,
    500s for every attempt of those in `broken`, a 500 for the first
    attempt of those in `retried`, an object left open for those in
    `unclosed`, else a fenced JSON object."""
    seen = set()

    def answer(received):
        number = number_of(received)
        if number in broken:
            return FAIL_500
        if number in retried and number not in seen:
            seen.add(number)
            return FAIL_500
        if number in prose:
            return ok(f"Company {number:02d} is a small bank, I think.")
        if number in unclosed:
            return ok(left_open(number))
        return ok(answer_for(number))

    return answer


def read_records(path):
    return [json.loads(line) for line in path.read_text("utf-8").splitlines()]


def run_batch(batch, items, answers, **kwargs):
    kwargs.setdefault("progress_file", io.StringIO())
    return asyncio.run(batch.label_batch(items, answers, **kwargs))


# -- input and the answers file ------------------------------------------------


def test_companies_are_read_with_their_ids(files):
    lines = ["ACME, a bank\n", "\n", "x7\tBeta Clinic\r\n", "  Gamma School  \n"]
    assert files.read_companies(lines) == [
        ("1", "ACME, a bank"), ("x7", "Beta Clinic"), ("4", "Gamma School")]
    with pytest.raises(ValueError, match="line 2: the id '1' is given twice"):
        files.read_companies(["a\n", "1\tb\n"])


def test_a_line_cut_short_is_skipped_and_ended(batch, files, tmp_path):
    answers = tmp_path / "answers.jsonl"
    answers.write_text('{"id": "1", "kind": "answered", "answer": {}}\n{"id": "2", "ki', "utf-8")
    records, unreadable = files.load_answers(answers)
    assert list(records) == ["1"] and unreadable == 1
    out = files.AnswersFile(answers)
    out.write(batch.record_for("2", "two", {"a": 1}))
    out.close()
    records, unreadable = files.load_answers(answers)
    assert list(records) == ["1", "2"] and unreadable == 1


# -- kinds of result -------------------------------------------------------------

KINDS = [
    ("object", ok('{"industry": "Finace"}'), "answered", {"industry": "Finace"}),
    ("prose", ok("It is a bank, I would say."), "unstructured", "Itisabank,Iwouldsay."),
    ("list", ok("[1, 2]"), "unstructured", [1, 2]),
    ("set", ok("{1, 2}"), "unstructured", "{1, 2}"),
    ("tuple keys", ok("{(1, 2): 'x'}"), "unstructured", "{(1, 2): 'x'}"),
    ("object in prose", ok('Here is the JSON object: {"name": "ACME Bank", "size": "smal"} '
                           "as you asked."), "recovered", {"name": "ACME Bank", "size": "smal"}),
    ("object left open", ok('{"name": "Quayside Capital", "industry": "Pension schemes"'),
     "repaired", {"name": "Quayside Capital", "industry": "Pension schemes"}),
    ("prose with a list", ok("The labels: [1, 2]"), "unstructured", "Thelabels:[1,2]"),
    ("every attempt failed", FAIL_500, "failed", None),
]


@pytest.mark.parametrize("answer, kind, kept", [k[1:] for k in KINDS], ids=[k[0] for k in KINDS])
def test_each_result_is_kept_with_its_kind(batch, server, url, pauses, tmp_path,
                                           answer, kind, kept):
    server.default = answer
    answers = tmp_path / "answers.jsonl"
    summary = run_batch(batch, [("a1", "ACME")], answers, llm_url=url)
    [record] = read_records(answers)
    assert (record["id"], record["company"], record["kind"], record["answer"]) == (
        "a1", "ACME", kind, kept)
    assert dict(summary.kinds) == {kind: 1}
    assert summary.failed == (kind not in ("answered", "recovered", "repaired"))
    if kind == "failed":
        assert record["error"] == f"LLM chat failed after 3 attempts: {FAIL_500_TEXT}"
        assert summary.requests == 3


def test_batch_keeps_every_result_and_labels_them_in_input_order(
        batch, corrections, server, url, pauses, tmp_path):
    server.default = faulty(prose={5}, broken={7}, retried=set(range(0, 25, 3)), unclosed={10})
    items = companies(25)
    answers, labelled = tmp_path / "answers.jsonl", tmp_path / "labelled.jsonl"
    log = io.StringIO()

    summary = run_batch(batch, items, answers, concurrency=4, log=log, llm_url=url)

    assert dict(summary.kinds) == {"answered": 22, "repaired": 1, "unstructured": 1, "failed": 1}
    assert summary.requests == 25 + 9 + 2  # first attempts, the retried, company 07's two more
    assert sorted(r["id"] for r in read_records(answers)) == [pid for pid, _ in items]
    line = summary.line()
    assert line.startswith("23 answered (1 repaired), 2 failed (1 failed, 1 unstructured) "
                           "of 25 prompts; ")
    assert line.endswith(" requests/s")
    assert log.getvalue().count("LLM chat failed on attempt") == 9 + 3

    records = corrections.write_labelled(items, answers, labelled)
    assert read_records(labelled) == records
    assert [r["id"] for r in records] == [pid for pid, _ in items]
    for number, record in enumerate(records):
        if number == 7:
            assert record["kind"] == "failed" and record["answer"] is None
        elif number == 5:
            assert record["kind"] == "unstructured"
        else:  # read from the raw answer (its spaces kept), its labels corrected
            assert record["kind"] == ("repaired" if number == 10 else "answered")
            assert record["answer"] == {"name": f"company {number:02d}",
                                        "industry": INDUSTRIES[number % 4],
                                        "size": SIZES[number % 3]}


def test_a_rerun_asks_only_what_is_missing_and_retries_failures_when_told(
        batch, corrections, server, url, pauses, tmp_path):
    answers, labelled = tmp_path / "answers.jsonl", tmp_path / "labelled.jsonl"
    server.default = faulty(prose={1}, broken={2})
    run_batch(batch, companies(4), answers, llm_url=url)
    server.requests.clear()

    summary = run_batch(batch, companies(6), answers, llm_url=url)
    assert sorted(number_of(r) for r in server.requests) == [4, 5]
    assert summary.done_before == 4 and dict(summary.kinds) == {"answered": 2}

    server.requests.clear()
    server.default = faulty()
    summary = run_batch(batch, companies(6), answers, retry_failed=True, llm_url=url)
    assert sorted(number_of(r) for r in server.requests) == [1, 2]
    assert dict(summary.kinds) == {"answered": 2}
    records = corrections.write_labelled(companies(6), answers, labelled)
    assert [r["kind"] for r in records] == ["answered"] * 6
    # appended to, never rewritten: the first records are still there
    kept = read_records(answers)
    assert len(kept) == 8
    assert sorted((r["id"], r["kind"]) for r in kept[:4]) == [
        ("c00", "answered"), ("c01", "unstructured"), ("c02", "failed"), ("c03", "answered")]


def test_the_concurrency_limit_holds(batch, server, url, monkeypatch, tmp_path):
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
    summary = run_batch(batch, companies(12), tmp_path / "a.jsonl", concurrency=3, llm_url=url)
    assert dict(summary.kinds) == {"answered": 12}
    assert most == 3 and len(server.requests) == 12
    assert chatport.async_call_api is counting


def test_stopping_ends_every_run_and_keeps_what_is_done(batch, server, url, tmp_path):
    def answer(received):
        if number_of(received) == 0:
            return ok('{"size": "small"}')
        return Answer(delay=30, json=completion("late"))  # cut short when the server stops

    server.default = answer
    answers = tmp_path / "answers.jsonl"
    transport = chatport.async_call_api

    async def main():
        stop = asyncio.Event()

        async def stop_when_six_asked():
            while len(server.requests) < 6:  # five at once; the first one's place to the sixth
                await asyncio.sleep(0.01)
            stop.set()

        stopper = asyncio.ensure_future(stop_when_six_asked())
        summary = await asyncio.wait_for(batch.label_batch(
            companies(20), answers, concurrency=5, stop=stop, progress_file=io.StringIO(),
            llm_url=url), 60)
        await stopper
        return summary, asyncio.all_tasks() - {asyncio.current_task()}

    summary, left = asyncio.run(main())
    assert left == set()
    assert summary.interrupted and dict(summary.kinds) == {"answered": 1}
    assert summary.line().startswith("Interrupted: 1 answered, 0 failed of 20 prompts, 19 left; ")
    assert [r["id"] for r in read_records(answers)] == ["c00"]
    assert chatport.async_call_api is transport


# -- a rejected key stops the batch ------------------------------------------------


@pytest.mark.parametrize("status", [401, 403])
def test_a_rejected_key_stops_the_batch_at_its_first_answer(
        batch, server, url, pauses, tmp_path, status):
    answered = 0

    def answer(received):
        nonlocal answered
        if answered < 6:  # the key works for a while, then is revoked
            answered += 1
            return ok('{"size": "small"}')
        return Answer(status=status, json={"error": {"message": "Incorrect API key "
                                                                "provided: sk-live-0123456789"}})

    server.default = answer
    answers, log = tmp_path / "answers.jsonl", io.StringIO()
    transport = chatport.async_call_api
    summary = run_batch(batch, companies(300), answers, concurrency=4, log=log,
                        llm_url=url, api_key="sk-live-0123456789")

    assert isinstance(summary.stopped, batch.KeyRejected)
    assert summary.stopped.status == status
    assert "sk-live-0123456789" not in str(summary.stopped)
    assert summary.line().startswith("Stopped: the endpoint refused ")
    # no attempt was retried and no pause taken; at most the four runs going
    # at the time asked once each
    assert pauses == [] and "failed" not in log.getvalue()
    assert 6 < len(server.requests) <= 6 + 4
    assert [r["kind"] for r in read_records(answers)] == ["answered"] * 6
    assert chatport.async_call_api is transport


def test_the_script_stops_at_a_rejected_key(example, script, tmp_path):
    standin = example("standin")
    with standin.StandIn(standin.Behaviour(auth_status=401)) as server:
        done = script("batch_labels.py", "--url", server.url, "--concurrency", "4",
                      "--log", "chat.log", "--searcher", "fuzzy",
                      LLM_API_KEY="sk-wrong-0123456789")
    assert done.returncode == 3, done.stderr
    assert "Traceback" not in done.stderr
    [summary] = [line for line in done.stdout.splitlines() if line.startswith("Stopped: ")]
    assert "refused the API key (status 401" in summary
    assert "0 answered, 0 failed of 40 prompts, 40 left" in summary
    assert "Check the key in LLM_API_KEY" in done.stderr
    assert "sk-wrong-0123456789" not in done.stdout + done.stderr
    assert server.requests <= 4  # retried, it would be 40 x 3
    assert sorted(p.name for p in tmp_path.iterdir()) == []  # no empty answers or log file


# -- Ctrl-C, then a resumed run ------------------------------------------------------


def test_interrupted_then_resumed_holds_each_prompt_once(example, server, tmp_path):
    """Runs the script against a server that answers the first half of the
    prompts (with 500s, prose and delays among them) and holds every request
    of the second half; once the first half is in the answers file, SIGINT.
    Then a second run with the server answering everything."""
    count, half = 40, 20
    (tmp_path / "companies.txt").write_text(
        "".join(f"{pid}\t{text}\n" for pid, text in companies(count)), "utf-8")
    holding = True
    second_run = []
    answer_first = faulty(prose={4, 13, 31}, retried={3, 10, 25})

    def answer(received):
        number = number_of(received)
        if not holding:
            second_run.append(number)
        elif number >= half:
            return Answer(delay=300, json=completion("held"))  # cut short when the server stops
        chosen = answer_first(received)
        if number % 5 == 0:
            chosen = dataclasses.replace(chosen, delay=0.05)
        return chosen

    server.default = answer
    url = server.url_for("/v1/chat/completions")
    answers = tmp_path / "answers.jsonl"
    command = [sys.executable, str(EXAMPLES / "batch_labels.py"), "companies.txt", "--url", url,
               "--concurrency", "4", "--log", "chat.log"]
    with open(tmp_path / "out1", "w") as out, open(tmp_path / "err1", "w") as err:
        process = subprocess.Popen(command, cwd=tmp_path, env=script_env(), stdout=out,
                                   stderr=err)
        try:
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and process.poll() is None:
                if answers.exists() and answers.read_text("utf-8").count("\n") >= half:
                    break
                time.sleep(0.1)
            assert process.poll() is None, (tmp_path / "err1").read_text()
            assert answers.read_text("utf-8").count("\n") == half
            process.send_signal(signal.SIGINT)
            assert process.wait(timeout=60) == 130
        finally:
            if process.poll() is None:
                process.kill()
    stdout, stderr = (tmp_path / "out1").read_text(), (tmp_path / "err1").read_text()
    assert "Traceback" not in stderr and "KeyboardInterrupt" not in stderr, stderr
    [summary] = [line for line in stdout.splitlines() if line.startswith("Interrupted: ")]
    assert summary.startswith(f"Interrupted: {half - 2} answered, 2 failed (2 unstructured) "
                              f"of {count} prompts, {half} left; ")
    assert len(read_records(tmp_path / "labelled.jsonl")) == half

    holding = False
    done = subprocess.run(command, cwd=tmp_path, env=script_env(), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert f"of {count} prompts, {half} done before; " in done.stdout
    assert sorted(second_run) == sorted([*range(half, count), 25])  # 25 failed its first try
    records = read_records(answers)
    assert sorted(r["id"] for r in records) == [pid for pid, _ in companies(count)]
    unstructured = sorted(r["id"] for r in records if r["kind"] == "unstructured")
    assert unstructured == ["c04", "c13", "c31"]
    labelled = read_records(tmp_path / "labelled.jsonl")
    assert [r["id"] for r in labelled] == [pid for pid, _ in companies(count)]
    assert labelled[0]["answer"] == {"name": "company 00", "industry": "Finance", "size": "small"}


# -- a request member the server refuses ------------------------------------------

REFUSALS = [
    ("422 detail", 422, {"detail": "Unexpected fields in the request: {'enable_thinking'}"}),
    ("400 unrecognised", 400, {"error": {"message": "Unrecognized request argument supplied: "
                                                    "enable_thinking",
                                         "type": "invalid_request_error"}}),
    ("422 extra forbidden", 422, {"detail": [{"type": "extra_forbidden",
                                              "loc": ["body", "enable_thinking"],
                                              "msg": "Extra inputs are not permitted"}]}),
    ("400 as text", 400, "Unknown parameter: 'enable_thinking'."),
]


@pytest.mark.parametrize("status, error", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_a_refused_member_is_left_out_from_then_on(batch, server, url, pauses, tmp_path,
                                                    status, error):
    def answer(received):
        if "enable_thinking" in received.json():
            if isinstance(error, str):
                return Answer(status=status, body=error, content_type="text/plain")
            return Answer(status=status, json=error)
        return ok(answer_for(number_of(received)))

    server.default = answer
    notes = []
    summary = run_batch(batch, companies(12), tmp_path / "answers.jsonl", concurrency=4,
                        note=notes.append, llm_url=url)

    assert dict(summary.kinds) == {"answered": 12}
    assert pauses == []  # each refused attempt sent again at once
    assert len(notes) == 1 and "'enable_thinking'" in notes[0], notes
    assert "--omit-field enable_thinking" in notes[0]
    bodies = [r.json() for r in server.requests]
    carried = [b for b in bodies if "enable_thinking" in b]
    assert 1 <= len(carried) <= 4  # the requests sent before the first refusal came back
    assert len(bodies) == 12 + len(carried) == summary.requests
    assert {frozenset(b) for b in bodies if b not in carried} == {
        frozenset(carried[0]) - {"enable_thinking"}}


@pytest.mark.parametrize("omit", [False, True], ids=["detected", "--omit-field"])
def test_the_script_against_the_strict_standin(example, script, omit):
    standin = example("standin")
    with standin.StandIn(standin.Behaviour(strict=True, seed=1)) as server:
        done = script("batch_labels.py", "--url", server.url, "--searcher", "fuzzy",
                      *(["--omit-field", "enable_thinking"] if omit else []))
    assert done.returncode == 0, done.stderr
    said = [line for line in done.stderr.splitlines()
            if "does not take the request member 'enable_thinking'" in line]
    assert len(said) == (0 if omit else 1), done.stderr
    assert done.stdout.startswith("40 answered, 0 failed of 40 prompts; ")
    assert server.requests == 40 if omit else 40 < server.requests <= 48


def test_max_tokens_goes_with_every_request_when_asked(server, url, script, tmp_path):
    (tmp_path / "companies.txt").write_text("company 01\ncompany 02\n", "utf-8")
    server.default = lambda received: ok(answer_for(number_of(received)))
    for args in ([], ["--max-tokens", "256", "--answers", "bounded.jsonl"]):
        done = script("batch_labels.py", "companies.txt", "--url", url, "--searcher", "fuzzy",
                      *args)
        assert done.returncode == 0, done.stderr
    bodies = [r.json() for r in server.requests]
    assert [b.get("max_tokens") for b in bodies] == [None, None, 256, 256]
    assert {frozenset(b) - {"max_tokens"} for b in bodies} == {frozenset(bodies[0])
                                                               - {"max_tokens"}}


# -- where no retry can help ---------------------------------------------------------


def closed_port_url():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"http://127.0.0.1:{port}/v1/chat/completions"


MALFORMED = [
    (400, {"error": {"message": "The model `qwen3.7-plus` does not exist"}}),  # names a member
    (404, {"detail": "Not Found"}),
    (405, {"detail": "Method Not Allowed"}),
    (413, "Request Entity Too Large"),
    (415, {"error": "Unsupported Media Type"}),
    (422, {"detail": [{"type": "missing", "loc": ["body", "messages"], "msg": "Field required"}]}),
]


@pytest.mark.parametrize("status, error", MALFORMED, ids=[str(m[0]) for m in MALFORMED])
def test_the_same_malformed_answer_to_the_first_prompts_stops_the_batch(
        batch, server, url, endless_pauses, tmp_path, status, error):
    server.default = (Answer(status=status, body=error) if isinstance(error, str)
                      else Answer(status=status, json=error))
    answers, notes = tmp_path / "answers.jsonl", []
    summary = run_batch(batch, companies(50), answers, concurrency=4, note=notes.append,
                        llm_url=url)

    stopped = summary.stopped
    assert isinstance(stopped, batch.EndpointUnusable) and stopped.status == status
    assert str(stopped).startswith(f"the endpoint rejected the requests (status {status}: ")
    assert stopped.advice.startswith(("Check ", "The "))
    # the first attempt of the runs going (the fourth may not have sent its
    # own when the third prompt's answer stops the batch), none asked twice,
    # the runs answered before that in their first pause
    asked = [number_of(r) for r in server.requests]
    assert 3 <= len(asked) <= 4 and len(set(asked)) == len(asked)
    assert set(endless_pauses) == {1} and 2 <= len(endless_pauses) < len(asked)
    assert notes == []  # no member named as refused: none left out
    assert all("model" in r.json() and "messages" in r.json() for r in server.requests)
    assert not answers.exists()
    assert summary.line().startswith("Stopped: the endpoint rejected the requests ")


@pytest.mark.parametrize("where", ["nothing listening", "a name that does not resolve"])
def test_an_endpoint_that_cannot_be_reached_stops_the_batch(batch, endless_pauses, tmp_path,
                                                            where):
    url = (closed_port_url() if where == "nothing listening"
           else "http://no-such-host.invalid/v1/chat/completions")
    answers = tmp_path / "answers.jsonl"
    summary = run_batch(batch, companies(30), answers, concurrency=4, llm_url=url)
    assert isinstance(summary.stopped, batch.EndpointUnusable)
    assert summary.stopped.status is None
    assert str(summary.stopped).startswith("the endpoint cannot be reached (ClientConnector")
    assert "host and port" in summary.stopped.advice
    assert summary.requests <= 4 and not answers.exists()


def test_failures_after_an_answer_or_with_other_reasons_are_retried(
        batch, server, url, pauses, monkeypatch, tmp_path):
    """A malformed answer to one prompt once others are answered, a server
    that goes away for a while, and different reasons in a row: each run
    retries them as any failure; the batch goes on."""
    def answer(received):
        number = number_of(received)
        if number in (0, 1, 2):  # a reason of their own each, before any answer
            return Answer(status=400, json={"error": {"message": f"prompt {number} is odd"}})
        if number == 6:
            return Answer(status=413, json={"error": {"message": "too long"}})
        return ok(answer_for(number))

    server.default = answer
    transport, calls = chatport.async_call_api, 0

    async def going_away(url, *, headers, payload):
        nonlocal calls
        calls += 1
        if calls in (11, 12):  # prompt 04's first two attempts find no server
            return {"status": None, "error": "ClientConnectorError: Cannot connect to host "
                                             "127.0.0.1:1 ssl:default [Connect call failed]"}
        return await transport(url, headers=headers, payload=payload)

    monkeypatch.setattr(chatport, "async_call_api", going_away)
    summary = run_batch(batch, companies(9), tmp_path / "answers.jsonl", concurrency=1,
                        llm_url=url)
    assert summary.stopped is None
    assert dict(summary.kinds) == {"failed": 4, "answered": 5}
    records = {r["id"]: r for r in read_records(tmp_path / "answers.jsonl")}
    assert sorted(pid for pid, r in records.items() if r["kind"] == "failed") == [
        "c00", "c01", "c02", "c06"]
    assert "status=413" in records["c06"]["error"]
    assert pauses == [1, 2] * 5  # the three attempts of each failed prompt, and of 04


@pytest.mark.parametrize("args, status, said", [
    (["--url", "{strict404}"], 1, "Batch stopped: the endpoint rejected the requests (status 404"),
    (["--url", "{closed}"], 1, "Batch stopped: the endpoint cannot be reached (ClientConnectorError"),
    (["--url", "localhost:8000/v1"], 2, "is not an http:// or https:// URL"),
    (["--url", "{ok}", "--answers", "no-folder/answers.jsonl"], 2,
     "the folder of the answers file no-folder/answers.jsonl does not exist"),
    (["--url", "{ok}", "--labelled", "."], 2, "the labelled file . is a folder"),
], ids=["404", "nothing listening", "no scheme", "answers folder missing", "labelled a folder"])
def test_the_script_stops_with_one_line_and_no_files(server, script, tmp_path, args, status, said):
    def answer(received):
        if "404" in received.path:
            return Answer(status=404, json={"detail": "Not Found"})
        return ok(answer_for(number_of(received)))

    server.default = answer
    urls = {"{strict404}": server.url_for("/404/chat/completions"), "{closed}": closed_port_url(),
            "{ok}": server.url_for("/v1/chat/completions")}
    done = script("batch_labels.py", *[urls.get(a, a) for a in args], "--searcher", "fuzzy")
    assert done.returncode == status, done.stdout + done.stderr
    assert "Traceback" not in done.stderr
    lines = [line for line in done.stderr.splitlines() if said in line]
    assert len(lines) == 1, done.stderr
    if status == 1:  # what to check, on the same line
        assert "Check the URL" in lines[0]
    assert len(server.requests) <= 8  # the first requests of the eight runs at most
    if status == 2:
        assert server.requests == []  # checked before the first request
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_the_script_exits_with_1_when_nothing_was_answered(server, url, script, tmp_path):
    server.default = ok("I would rather not say.")
    done = script("batch_labels.py", "--url", url, "--searcher", "fuzzy")
    assert done.returncode == 1, done.stderr
    assert done.stdout.startswith("0 answered, 40 failed (40 unstructured) of 40 prompts; ")
    assert "Nothing was answered" in done.stderr
    assert len(read_records(tmp_path / "answers.jsonl")) == 40


def test_a_retried_batch_against_the_standin_recovers(batch, example, pauses, tmp_path):
    """The stand-in's failures and prose answers depend on the attempt and
    its seed as well as the prompt: asked again, as of a sampled model, most
    are answered; with the same seed, a run is the same."""
    standin = example("standin")
    behaviour = standin.Behaviour(error_rate=0.5, prose_rate=0.3, seed=7)
    items = [(pid, f"{text}, a bank") for pid, text in companies(40)]

    def kinds_of(path, **kwargs):
        with standin.StandIn(kwargs.pop("behaviour", behaviour)) as server:
            run_batch(batch, items, path, llm_url=server.url, **kwargs)
        return {r["id"]: r["kind"] for r in read_records(path)}

    first = kinds_of(tmp_path / "one.jsonl")
    assert kinds_of(tmp_path / "same.jsonl") == first
    missed = {pid for pid, kind in first.items() if kind != "answered"}
    assert len(missed) >= 5
    again = kinds_of(tmp_path / "one.jsonl", retry_failed=True,
                     behaviour=dataclasses.replace(behaviour, seed=8))
    still = {pid for pid, kind in again.items() if kind != "answered"}
    assert still < missed and len(still) <= len(missed) // 2


def test_the_standins_objects_in_a_sentence_and_left_open_are_kept(batch, corrections, example,
                                                                  tmp_path):
    standin = example("standin")
    items = [("w", "ACME Savings, a bank, 40 staff [stand-in: wrapped]"),
             ("u", "Beta Clinic, a hospital, 120 staff [stand-in: unclosed]")]
    answers, labelled = tmp_path / "answers.jsonl", tmp_path / "labelled.jsonl"
    with standin.StandIn(standin.Behaviour(seed=0)) as server:
        summary = run_batch(batch, items, answers, llm_url=server.url)
    assert dict(summary.kinds) == {"recovered": 1, "repaired": 1}
    records = corrections.write_labelled(items, answers, labelled)
    assert [(r["kind"], r["answer"]) for r in records] == [
        ("recovered", {"name": "ACME Savings", "industry": "Finance", "size": "small"}),
        ("repaired", {"name": "Beta Clinic", "industry": "Healthcare", "size": "medium"}),
    ]


# -- labels, prompt and gold labels from files -----------------------------------------


def test_labels_and_prompt_come_from_files(server, url, script, tmp_path):
    (tmp_path / "labels.json").write_text('{"sector": ["Banking", "Schools"]}', "utf-8")
    (tmp_path / "prompt.txt").write_text('Sector of this firm, as JSON {"sector": ...}'
                                         "{labels}: {company}\n", "utf-8")
    (tmp_path / "companies.txt").write_text("company 01\ncompany 02\n", "utf-8")
    server.default = ok('{"sector": "Bankng"}')
    for listed in ("--no-list-labels", "--list-labels"):
        done = script("batch_labels.py", "companies.txt", "--url", url, "--labels", "labels.json",
                      "--prompt", "prompt.txt", listed, "--searcher", "fuzzy", "--answers",
                      f"answers{listed}.jsonl")
        assert done.returncode == 0, done.stderr
    prompts = sorted(prompt_of(r) for r in server.requests)
    assert prompts == [
        'Sector of this firm, as JSON {"sector": ...} (sector one of Banking, Schools): company 01',
        'Sector of this firm, as JSON {"sector": ...} (sector one of Banking, Schools): company 02',
        'Sector of this firm, as JSON {"sector": ...}: company 01',
        'Sector of this firm, as JSON {"sector": ...}: company 02',
    ]
    assert [r["answer"] for r in read_records(tmp_path / "labelled.jsonl")] == [
        {"sector": "Banking"}] * 2


BAD_FILES = [
    ("labels not JSON", "--labels", "{industry: [", [], "not JSON"),
    ("labels a list", "--labels", '["Finance"]', [], "expected a JSON object of fields"),
    ("labels not a list", "--labels", '{"industry": "Finance"}', [],
     "the labels of 'industry' must be a non-empty list of non-empty strings"),
    ("a label twice", "--labels", '{"size": ["small", "small"]}', [], "name a label twice"),
    ("no company in the prompt", "--prompt", "Classify it as JSON.", [], "has no {company}"),
    ("no labels in the prompt", "--prompt", "Classify as JSON: {company}", ["--list-labels"],
     "has no {labels}"),
    ("gold not of ids", "--gold", '{"1": "Finance"}', [], "expected a JSON object of ids"),
    ("file missing", "--labels", None, [], "No such file or directory"),
]


@pytest.mark.parametrize("option, content, extra, said", [b[1:] for b in BAD_FILES],
                         ids=[b[0] for b in BAD_FILES])
def test_a_bad_file_is_said_before_the_first_request(server, url, script, tmp_path,
                                                     option, content, extra, said):
    if content is not None:
        (tmp_path / "given").write_text(content, "utf-8")
    done = script("batch_labels.py", "--url", url, option, "given", *extra)
    assert done.returncode == 2
    assert said in done.stderr and "given" in done.stderr, done.stderr
    assert "Traceback" not in done.stderr
    assert server.requests == []


def test_the_quality_line_counts_against_the_gold_labels(server, url, script, tmp_path):
    (tmp_path / "companies.txt").write_text(
        "ACME, a bank\nBeta Clinic\nGamma School\nDelta Shop\nEpsilon Ltd\n", "utf-8")
    (tmp_path / "gold.json").write_text(json.dumps({
        str(n): {"industry": industry, "size": "small"} for n, industry in
        enumerate(["Finance", "Healthcare", "Education", "Retail"], 1)}), "utf-8")
    answers = {
        "ACME": ok('{"industry": "Finace", "size": "small"}'),        # corrected: right
        "Beta": ok('{"industry": "Retail"}'),                         # no size: not legal, wrong
        "Gamma": ok("A school, I think."),                           # unstructured
        "Delta": ok('Sure: {"industry": "Retail", "size": "large"'),  # repaired: right
        "Epsilon": ok('{"industry": "Retail", "size": "small"}'),     # no gold label: not counted
    }
    server.default = lambda received: next(
        a for key, a in answers.items() if key in prompt_of(received))
    done = script("batch_labels.py", "companies.txt", "--url", url, "--gold", "gold.json",
                  "--searcher", "fuzzy")
    assert done.returncode == 0, done.stderr
    assert "Quality: 3 structured, 2 legal, 2 right of 4" in done.stdout.splitlines()


def test_the_default_searcher_says_when_it_falls_back_to_spelling(corrections, monkeypatch):
    from vesk_llms import searchers

    def unloadable(labels, **options):
        raise searchers.SearcherModelError("some/model", "the hub has no such model")

    monkeypatch.setattr(searchers, "LabelSearcher", unloadable)
    monkeypatch.setattr(corrections, "search_extra_installed", lambda: True)
    notes = []
    kind, made = corrections.build_searchers({"size": SIZES}, note=notes.append)
    assert kind == "fuzzy" and isinstance(made["size"], searchers.FuzzySearcher)
    assert len(notes) == 1 and "'some/model'" in notes[0], notes
    assert "the hub has no such model" in notes[0]
    with pytest.raises(searchers.SearcherModelError):  # asked for: never a fallback
        corrections.build_searchers({"size": SIZES}, "label")


def test_a_model_that_cannot_be_loaded_is_said_before_the_first_request(server, url, script,
                                                                        tmp_path):
    done = script("batch_labels.py", "--url", url, "--searcher", "embedding",
                  "--embedding-model", str(tmp_path / "no-model"))
    assert done.returncode == 1
    assert "Cannot correct labels with --searcher embedding" in done.stderr, done.stderr
    assert "Traceback" not in done.stderr
    assert server.requests == []
