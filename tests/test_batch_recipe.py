"""examples/batch_labels.py: every result kept once, keyed by id, resumable;
answers that are not JSON objects counted as failures; a rejected key stops
the batch at once; Ctrl-C ends it with a summary and exit status 130."""

import asyncio
import dataclasses
import io
import json
import signal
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
from vesk_llms.providers.chatport import llm_postprocess

MISSPELT = ["Finace", "Helthcare", "Educaton", "Retial"]
INDUSTRIES = ["Finance", "Healthcare", "Education", "Retail"]
SIZES = ["small", "medium", "large"]


@pytest.fixture
def batch(example):
    return example("batch_labels")


def companies(count):
    return [(f"c{n:02d}", f"company {n:02d}") for n in range(count)]


def number_of(received):
    return int(prompt_of(received).rpartition(" ")[2])


def answer_for(number):
    industry = MISSPELT[number % 4]
    size = SIZES[number % 3]
    return (f'```json\n{{"name": "company {number:02d}", "industry": "{industry}", '
            f'"size": "{size}"}}\n```')


def faulty(prose=(), broken=(), retried=()):
    """Answers for "company NN" prompts: prose for the numbers in `prose`,
    500s for every attempt of those in `broken`, a 500 for the first
    attempt of those in `retried`, else a fenced JSON object."""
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
        return ok(answer_for(number))

    return answer


def read_records(path):
    return [json.loads(line) for line in path.read_text("utf-8").splitlines()]


def run_batch(batch, items, answers, **kwargs):
    kwargs.setdefault("progress_file", io.StringIO())
    return asyncio.run(batch.label_batch(items, answers, **kwargs))


# -- input and the answers file ------------------------------------------------


def test_companies_are_read_with_their_ids(batch):
    lines = ["ACME, a bank\n", "\n", "x7\tBeta Clinic\r\n", "  Gamma School  \n"]
    assert batch.read_companies(lines) == [
        ("1", "ACME, a bank"), ("x7", "Beta Clinic"), ("4", "Gamma School")]
    with pytest.raises(ValueError, match="line 2: the id '1' is given twice"):
        batch.read_companies(["a\n", "1\tb\n"])


def test_a_line_cut_short_is_skipped_and_ended(batch, tmp_path):
    answers = tmp_path / "answers.jsonl"
    answers.write_text('{"id": "1", "kind": "answered", "answer": {}}\n{"id": "2", "ki', "utf-8")
    records, unreadable = batch.load_answers(answers)
    assert list(records) == ["1"] and unreadable == 1
    out = batch.AnswersFile(answers)
    out.write(batch.record_for("2", "two", {"a": 1}))
    out.close()
    records, unreadable = batch.load_answers(answers)
    assert list(records) == ["1", "2"] and unreadable == 1


# -- kinds of result -------------------------------------------------------------

KINDS = [
    ("object", ok('{"industry": "Finace"}'), "answered", {"industry": "Finace"}),
    ("prose", ok("It is a bank, I would say."), "unstructured", "Itisabank,Iwouldsay."),
    ("list", ok("[1, 2]"), "unstructured", [1, 2]),
    ("set", ok("{1, 2}"), "unstructured", "{1, 2}"),
    ("tuple keys", ok("{(1, 2): 'x'}"), "unstructured", "{(1, 2): 'x'}"),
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
    assert summary.failed == (kind != "answered")
    if kind == "failed":
        assert record["error"] == f"LLM chat failed after 3 attempts: {FAIL_500_TEXT}"
        assert summary.requests == 3


def test_batch_keeps_every_result_and_labels_them_in_input_order(
        batch, server, url, pauses, tmp_path):
    server.default = faulty(prose={5}, broken={7}, retried=set(range(0, 25, 3)))
    items = companies(25)
    answers, labelled = tmp_path / "answers.jsonl", tmp_path / "labelled.jsonl"
    log = io.StringIO()

    summary = run_batch(batch, items, answers, concurrency=4, log=log, llm_url=url)

    assert dict(summary.kinds) == {"answered": 23, "unstructured": 1, "failed": 1}
    assert summary.requests == 25 + 9 + 2  # first attempts, the retried, company 07's two more
    assert sorted(r["id"] for r in read_records(answers)) == [pid for pid, _ in items]
    line = summary.line()
    assert line.startswith("23 answered, 2 failed (1 failed, 1 unstructured) of 25 prompts; ")
    assert line.endswith(" requests/s")
    assert log.getvalue().count("LLM chat failed on attempt") == 9 + 3

    records = batch.write_labelled(items, answers, labelled)
    assert read_records(labelled) == records
    assert [r["id"] for r in records] == [pid for pid, _ in items]
    for number, record in enumerate(records):
        if number == 7:
            assert record["kind"] == "failed" and record["answer"] is None
        elif number == 5:
            assert record["kind"] == "unstructured"
        else:
            assert record["answer"] == {"name": f"company{number:02d}",
                                        "industry": INDUSTRIES[number % 4],
                                        "size": SIZES[number % 3]}


def test_a_rerun_asks_only_what_is_missing_and_retries_failures_when_told(
        batch, server, url, pauses, tmp_path):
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
    records = batch.write_labelled(companies(6), answers, labelled)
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


def test_the_script_stops_at_a_rejected_key(example, script):
    standin = example("standin")
    with standin.StandIn(standin.Behaviour(auth_status=401)) as server:
        done = script("batch_labels.py", "--url", server.url, "--concurrency", "4",
                      LLM_API_KEY="sk-wrong-0123456789")
    assert done.returncode == 3, done.stderr
    assert "Traceback" not in done.stderr
    [summary] = [line for line in done.stdout.splitlines() if line.startswith("Stopped: ")]
    assert "refused the API key (status 401" in summary
    assert "0 answered, 0 failed of 40 prompts, 40 left" in summary
    assert "Check the key in LLM_API_KEY" in done.stderr
    assert "sk-wrong-0123456789" not in done.stdout + done.stderr
    assert server.requests <= 4  # retried, it would be 40 x 3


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
    assert labelled[0]["answer"] == {"name": "company00", "industry": "Finance", "size": "small"}
