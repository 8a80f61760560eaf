"""examples/ray_labels.py on a local two-worker Ray cluster: each company
labelled once, through a worker killed half-way through a batch, resumed by
id; a job stopped where no retry can help. Skipped, saying so, when Ray is
not installed (bash scripts/test.sh --engine, or pip install ".[engine]")."""

import json
import subprocess
import sys

import pytest

from http_server import Answer
from recipe_fakes import EXAMPLES, FAIL_500, ok, prompt_of, script_env

pytest.importorskip(
    "ray.data", reason="Ray is not installed: bash scripts/test.sh --engine installs the engine extra")

INDUSTRIES = ["Finance", "Healthcare", "Education", "Retail"]
MISSPELT = ["Finace", "Helthcare", "Educaton", "Retial"]


def number_of(received):
    return int(prompt_of(received).rpartition(" ")[2])


def test_each_company_once_through_a_killed_worker_and_a_resume(server, tmp_path):
    count, done_before = 120, 30
    (tmp_path / "companies.txt").write_text(
        "".join(f"c{n:03d}\tcompany {n:03d}\n" for n in range(count)), "utf-8")
    # an earlier run's records, one of them a prose answer kept as unstructured
    (tmp_path / "answers.jsonl").write_text("".join(
        json.dumps({"id": f"c{n:03d}", "company": f"company {n:03d}",
                    "kind": "unstructured" if n == 3 else "answered",
                    "answer": "prose" if n == 3 else {"industry": "Retail"}, "error": None}) + "\n"
        for n in range(done_before)), "utf-8")
    first_failed = set()

    def answer(received):
        number = number_of(received)
        if number % 17 == 0 and number not in first_failed:  # retried by async_chat
            first_failed.add(number)
            return FAIL_500
        if number == 50:
            return ok("I would call it a school.")
        industry = MISSPELT[number % 4]
        return ok(f'```json\n{{"name": "company {number:03d}", "industry": "{industry}"}}\n```')

    server.default = answer
    command = [sys.executable, str(EXAMPLES / "ray_labels.py"), "companies.txt",
               "--url", server.url_for("/v1/chat/completions"), "--workers", "2",
               "--concurrency", "8", "--partitions", "6", "--kill-once", "killed"]
    done = subprocess.run(command, cwd=tmp_path, env=script_env(), capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    assert (tmp_path / "killed").exists()  # a worker did die
    assert "Traceback" not in done.stdout
    assert "Unclosed" not in done.stderr, done.stderr[-3000:]  # each worker's session closed
    assert (f"89 answered, 1 failed (1 unstructured) of {count} prompts, "
            f"{done_before} done before; ") in done.stdout
    assert "prompts/s on 2 workers" in done.stdout

    asked = {number_of(r) for r in server.requests}
    assert asked == set(range(done_before, count))  # the killed batch's asked again: a set
    records = [json.loads(line) for line in
               (tmp_path / "answers.jsonl").read_text("utf-8").splitlines()]
    ids = [r["id"] for r in records]
    assert sorted(ids) == [f"c{n:03d}" for n in range(count)]  # each exactly once
    for record in records[done_before:]:
        number = int(record["id"][1:])
        if number == 50:
            assert record["kind"] == "unstructured"
        else:  # labels corrected on the workers
            assert record["answer"] == {"name": f"company {number:03d}",
                                        "industry": INDUSTRIES[number % 4]}
    labelled = [json.loads(line) for line in
                (tmp_path / "labelled.jsonl").read_text("utf-8").splitlines()]
    assert [r["id"] for r in labelled] == [f"c{n:03d}" for n in range(count)]

    server.requests.clear()
    again = subprocess.run(command, cwd=tmp_path, env=script_env(), capture_output=True,
                           text=True, timeout=120)
    assert again.returncode == 0, again.stderr
    assert f"Nothing to ask: all {count} prompts are in answers.jsonl already" in again.stdout
    assert server.requests == []


def run_job(server, tmp_path, *args, count=40, path="/v1/chat/completions"):
    (tmp_path / "companies.txt").write_text(
        "".join(f"c{n:03d}\tcompany {n:03d}\n" for n in range(count)), "utf-8")
    command = [sys.executable, str(EXAMPLES / "ray_labels.py"), "companies.txt",
               "--url", server.url_for(path), "--workers", "1", "--searcher", "fuzzy", *args]
    return subprocess.run(command, cwd=tmp_path, env=script_env(), capture_output=True,
                          text=True, timeout=240)


def test_a_worker_leaves_out_a_member_the_server_refuses(server, tmp_path):
    def answer(received):
        if "enable_thinking" in received.json():
            return Answer(status=422, json={"detail": "Unexpected fields in the request: "
                                                      "{'enable_thinking'}"})
        return ok(f'{{"industry": "{MISSPELT[number_of(received) % 4]}"}}')

    server.default = answer
    done = run_job(server, tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "40 answered, 0 failed of 40 prompts" in done.stdout
    assert done.stderr.count("does not take the request member 'enable_thinking'") == 1
    refused = [r for r in server.requests if "enable_thinking" in r.json()]
    assert 1 <= len(refused) <= 16 and len(server.requests) == 40 + len(refused)


def test_a_job_stops_where_no_retry_can_help(server, tmp_path):
    server.default = Answer(status=404, json={"detail": "Not Found"})
    done = run_job(server, tmp_path)
    assert done.returncode == 1, done.stderr[-3000:]
    [said] = [line for line in done.stderr.splitlines() if line.startswith("Batch stopped: ")]
    assert said.startswith("Batch stopped: the endpoint rejected the requests (status 404: "
                           '{"detail": "Not Found"}). Check the URL')
    assert "Traceback" not in done.stderr
    assert len(server.requests) <= 16  # the first requests of the worker's runs
    assert sorted(p.name for p in tmp_path.iterdir()) == ["companies.txt"]
