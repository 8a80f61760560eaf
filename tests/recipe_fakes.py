"""What the tests of the recipes under examples/ share: scripted answers in
the chat-completions form, the examples imported as modules and run as
scripts. (The instant pauses are conftest's `pauses`.)"""

import importlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

from http_server import Answer
from vesk_llms.providers import chatport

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
def script(tmp_path):
    """Runs an example as a script in tmp_path, with no endpoint in the
    environment; returns the finished process."""
    env = script_env()

    def run(name, *args, timeout=120, **extra_env):
        return subprocess.run(
            [sys.executable, str(EXAMPLES / name), *args], cwd=tmp_path,
            env={**env, **extra_env}, capture_output=True, text=True, encoding="utf-8",
            timeout=timeout,
        )

    return run


def script_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["PYTHONIOENCODING"] = "utf-8"
    for name in ("LLM_URL", "LLM_MODEL", "LLM_API_KEY"):
        env.pop(name, None)
    return env
