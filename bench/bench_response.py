"""Speed of the response side of chatport against its plain-Python twins
(bench/twins.py).

Run against a build, e.g.
    PYTHONPATH=build/lib.linux-x86_64-cpython-310 python bench/bench_response.py
Each figure is the median of several timed runs, the two sides in turns
(bench/timing.py), in one process.
"""
import ast
import json
import types

from timing import compare, timed
import twins
from vesk_llms.providers import chatport

ROUNDS = 7


def per_call(fn, number, arg=None):
    """A sampler of one call of fn(arg) (or fn()), timed without a wrapper."""
    stmt = "fn()" if arg is None else "fn(arg)"
    return timed(stmt, number, fn=fn, arg=arg)


def parsers(sample, **names):
    """The sampler run with chatport's `ast` and `json` rebound to `names`."""
    def run():
        saved = chatport.ast, chatport.json
        for name, value in names.items():
            setattr(chatport, name, value)
        try:
            return sample()
        finally:
            chatport.ast, chatport.json = saved

    return run


def pair(ours, theirs):
    """(ours, theirs): the medians of the two samplers, measured in turns."""
    times = compare({"ours": ours, "theirs": theirs}, ROUNDS)
    return times["ours"], times["theirs"]


def show(label, ours, theirs=None, target=None):
    line = f"{label:<58} {ours * 1e6:10.3f} us"
    if theirs is not None:
        line += f"   python {theirs * 1e6:10.3f} us   ratio {theirs / ours:6.2f}x"
        if target is not None:
            line += f"   (target >= {target}x)"
    print(line)


def fail_at_once(_text):
    raise ValueError("rejected")


# ---------------------------------------------------------------------------
# Cleaning a 1 MB fenced JSON text, with parsers that fail at once


def fenced_json(size):
    record = json.dumps(
        {"id": 12345, "name": "Some Name", "tags": ["a b", "c"], "score": 0.25, "ok": True},
        indent=2,
    )
    body = []
    total = 0
    while total < size:
        body.append(record)
        total += len(record) + 2
    return "```json\n[\n" + ",\n".join(body) + "\n]\n```\n"


FAILING = dict(ast=types.SimpleNamespace(literal_eval=fail_at_once),
               json=types.SimpleNamespace(loads=fail_at_once))


def bench_cleaning():
    """Throughput of llm_postprocess with parsers that fail at once (so the
    cleaning is what it does) on the 1 MB text in each string kind, next to
    the chained str.replace twin. Beside this build: the same library loaded
    again with VESK_CPU_BASELINE=1 (its SSE2 code), and, when OLD_BUILD names
    a checkout of another revision built in place (python setup.py build_ext
    --inplace), that one's library. All in turns in this process. MB/s
    counts a million characters as a MB, whatever their width."""
    import glob
    import importlib.util
    import os
    import shutil
    import tempfile

    def load(library, package, environ=()):
        # A copy of its own, so the loader maps it anew, under a module name
        # that ends as the init function's.
        folder = tempfile.mkdtemp(prefix="bench-clean-")
        copy = shutil.copy(library, folder)
        saved = {name: os.environ.get(name) for name, _ in environ}
        os.environ.update(environ)
        try:
            spec = importlib.util.spec_from_file_location(package + ".chatport", copy)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
        finally:
            for name, value in saved.items():
                if value is None:
                    del os.environ[name]
                else:
                    os.environ[name] = value
            shutil.rmtree(folder)  # a mapped library outlives its file
        module.ast, module.json = FAILING["ast"], FAILING["json"]
        return module

    calls = 10
    others = {"SSE2 only": load(chatport.__file__, "sse2_only", [("VESK_CPU_BASELINE", "1")])}
    old = os.environ.get("OLD_BUILD")
    if old:
        (library,) = glob.glob(os.path.join(old, "vesk_llms", "providers", "chatport*.so"))
        others["old build"] = load(library, "old_build")

    text = fenced_json(1 << 20)
    texts = {
        "UCS-1": text,
        "UCS-2 (CJK names)": text.replace("Some Name", "名前 Name"),
        "UCS-4 (emoji names)": text.replace("Some Name", "😀 Name"),
    }
    names = ["this build", *others, "python"]
    print(f"llm_postprocess, {len(text) / 1e6:.2f} MB fenced JSON, parsers fail, MB/s:")
    if not old:
        print("  (OLD_BUILD=<checkout built in place> adds that build's figures)")
    print(f"  {'':<22}" + "".join(f"{name:>12}" for name in names))
    for label, sample in texts.items():
        expected = twins.chained_replace(sample)
        assert parsers(lambda: chatport.llm_postprocess(sample), **FAILING)() == expected
        samplers = {"this build": parsers(per_call(chatport.llm_postprocess, calls, arg=sample),
                                          **FAILING)}
        for name, module in others.items():
            assert module.llm_postprocess(sample) == expected
            samplers[name] = per_call(module.llm_postprocess, calls, arg=sample)
        samplers["python"] = per_call(twins.chained_replace, calls, arg=sample)
        times = compare(samplers, ROUNDS)
        rate = {name: len(sample) / 1e6 / times[name] for name in names}
        line = f"  {label:<22}" + "".join(f"{rate[name]:12.0f}" for name in names)
        # The targets are for the one-byte text.
        one_byte = label == "UCS-1"
        line += f"   x{rate['this build'] / rate['python']:.1f} python"
        line += " (target >= 2x)" if one_byte else ""
        if "old build" in rate:
            line += f"   x{rate['this build'] / rate['old build']:.2f} old"
            line += " (target >= 2.5x)" if one_byte else ""
        print(line)


# ---------------------------------------------------------------------------
# _extract_chat_content on a valid response


def bench_extract():
    response = {
        "id": "chatcmpl-1",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello there."}}],
        "usage": {"total_tokens": 12},
    }
    py_extract = twins._extract_chat_content
    assert chatport._extract_chat_content(response) is py_extract(response)
    ours, theirs = pair(per_call(chatport._extract_chat_content, 200000, arg=response),
                        per_call(py_extract, 200000, arg=response))
    show("_extract_chat_content, valid response", ours, theirs, 3)

    failing = {}

    def ours_fail():
        try:
            chatport._extract_chat_content(failing)
        except RuntimeError:
            pass

    def theirs_fail():
        try:
            py_extract(failing)
        except RuntimeError:
            pass

    show("_extract_chat_content, missing choices (chained raise)",
         *pair(per_call(ours_fail, 50000), per_call(theirs_fail, 50000)))


# ---------------------------------------------------------------------------
# llm_postprocess on short texts with the real parsers


def bench_short():
    py_postprocess = twins.llm_postprocess
    for text in ('{"a": 1}', '{"ok": true, "v": null}', "Just a plain answer."):
        assert chatport.llm_postprocess(text) == py_postprocess(text)
        ours, theirs = pair(per_call(chatport.llm_postprocess, 20000, arg=text),
                            per_call(py_postprocess, 20000, arg=text))
        show(f"llm_postprocess {text!r}", ours, theirs)

    # The shape check runs only for the host's own literal_eval. A copy of
    # that function with its own globals runs the same code with no check.
    unchecked = types.FunctionType(ast.literal_eval.__code__, dict(vars(ast)), "literal_eval")
    for text in ('{"a": 1}', '{"ok": true, "v": null}'):
        with_check, without = pair(
            per_call(chatport.llm_postprocess, 20000, arg=text),
            parsers(per_call(chatport.llm_postprocess, 20000, arg=text),
                    ast=types.SimpleNamespace(literal_eval=unchecked)))
        show(f"llm_postprocess {text!r}, with the shape check", with_check)
        show(f"llm_postprocess {text!r}, no check (unguarded copy)", without)


if __name__ == "__main__":
    bench_cleaning()
    bench_extract()
    bench_short()
