"""Native call chains that recurse, and nested model output, in threads with
small stacks.

Each case runs in a fresh interpreter (a C stack overflow would take the
test run down with it), in the main thread and in threads made after
threading.stack_size(256 KiB) and (1 MiB).
"""
import ast
import json
import subprocess
import sys
import textwrap

import pytest

STACKS = [0, 256 * 1024, 1024 * 1024]
STACK_IDS = ["main-thread", "256k-thread", "1m-thread"]

# The end of each script below: run(argument, out) in the main thread or in
# a thread with the stack size of argv[1], then print `out` as JSON.
IN_THREAD = """
out = []
if int(sys.argv[1]):
    threading.stack_size(int(sys.argv[1]))
    thread = threading.Thread(target=run, args=(argument, out))
    thread.start()
    thread.join()
else:
    run(argument, out)
print(json.dumps(out))
"""

RUNNER = textwrap.dedent(
    """
    import functools, json, sys, threading, types
    from vesk_llms.providers import chatport
    from vesk_llms.postprocessing import tagsmith

    def rebound(module, name, value):
        saved = getattr(module, name)
        setattr(module, name, value)
        return lambda: setattr(module, name, saved)

    def error_class_is_the_extractor():
        undo = rebound(chatport, "LLMChatError", chatport._extract_chat_content)
        try:
            return chatport._extract_chat_content(None)
        finally:
            undo()

    def literal_parser_is_the_postprocessor():
        undo = rebound(chatport, "ast", types.SimpleNamespace(literal_eval=chatport.llm_postprocess))
        try:
            return chatport.llm_postprocess("[1]")
        finally:
            undo()

    def transport_returns_another_run():
        undo = rebound(chatport, "async_call_api",
                       lambda url, headers, payload: chatport.async_chat("again"))
        try:
            return chatport.async_chat("first").send(None)
        finally:
            undo()

    def transport_returns_another_run_awaited():
        undo = rebound(chatport, "async_call_api",
                       lambda url, headers, payload: chatport.async_chat("again"))

        async def outer():
            return await chatport.async_chat("first")

        try:
            return outer().send(None)
        finally:
            undo()

    def membership_test_normalizes_again():
        # The membership test of the allowed labels calls the normaliser
        # again through a partial, a C object: no Python frame between the
        # links. The value tested is `db`, which the partial passes on as
        # the fourth argument.
        db = {"f": None}
        result, fields, labels = {"f": db}, ["f"], {}
        cls = type("Labels", (), {})
        cls.__contains__ = functools.partial(tagsmith.normalize_result_labels, result, labels, fields)
        labels["f"] = cls()
        return tagsmith.normalize_result_labels(result, labels, fields, db)

    def membership_test_normalizes_again_in_python():
        db = {"f": None}
        result, fields, labels = {"f": db}, ["f"], {}
        cls = type("Labels", (), {})
        cls.__contains__ = lambda self, value: tagsmith.normalize_result_labels(
            result, labels, fields, value)
        labels["f"] = cls()
        return tagsmith.normalize_result_labels(result, labels, fields, db)

    def run(names, out):
        for name in names:
            try:
                value = globals()[name]()
            except RecursionError:
                out.append([name, "RecursionError"])
            except BaseException as exc:
                out.append([name, type(exc).__name__ + ": " + str(exc)[:200]])
            else:
                out.append([name, repr(value)])

    argument = sys.argv[2].split(",")
    """
) + IN_THREAD

RECURSING = {
    "error_class_is_the_extractor": {"RecursionError"},
    "transport_returns_another_run": {"RecursionError"},
    "transport_returns_another_run_awaited": {"RecursionError"},
    "membership_test_normalizes_again": {"RecursionError"},
    "membership_test_normalizes_again_in_python": {"RecursionError"},
    # The parser stages swallow everything, the RecursionError of the
    # innermost link included, as a Python function in the same place
    # would. The innermost link falls back to the JSON decoder, which gives
    # [1], or, at the recursion limit itself, to the text "[1]"; every
    # outer link returns what the one inside it gave.
    "literal_parser_is_the_postprocessor": {"[1]", "'[1]'"},
}


def run_script(script, tmp_path, *args):
    # Run outside the source tree, which would shadow the built package.
    proc = subprocess.run(
        [sys.executable, "-c", script, *map(str, args)],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
    )
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stderr[-3000:]}"
    return json.loads(proc.stdout)


@pytest.mark.parametrize("stack", STACKS, ids=STACK_IDS)
def test_native_call_chains_end_in_recursion_error(stack, tmp_path):
    outcomes = dict(run_script(RUNNER, tmp_path, stack, ",".join(RECURSING)))
    assert outcomes.keys() == RECURSING.keys()
    for name, outcome in outcomes.items():
        assert outcome in RECURSING[name], name


NESTED_RUNNER = textwrap.dedent(
    """
    import json, sys, threading
    from vesk_llms.providers import chatport

    def run(texts, out):
        if sys.argv[3] == "raised-limit":
            sys.setrecursionlimit(100000)
        for text in texts:
            out.append(repr(chatport.llm_postprocess(text)))

    with open(sys.argv[2]) as f:
        argument = json.load(f)
    """
) + IN_THREAD

# Nested up to the tokenizer's limit of 200 brackets, in the shapes that
# cost the parser the most stack per level, and deeper for the JSON decoder.
NESTED = [
    "[" * 150 + "]" * 150,
    "[" * 199 + "1" + "]" * 199,
    "(" * 159 + "1," + ")" * 159,
    "{1:" * 163 + "1" + "}" * 163,
    "{" * 160 + "1" + "}" * 160,
    "[-(" * 70 + "1" + ")()]" * 70,
    "[1+-(" * 70 + "1j" + ")]" * 70,
    '{"a":' * 190 + "null" + "}" * 190,
    "[" * 900 + "]" * 900,
]
DEEP_JSON = ["[" * 20000 + "]" * 20000, '{"a":' * 20000 + "1" + "}" * 20000]


def postprocess_in_thread(tmp_path, stack, texts, limit="default-limit"):
    source = tmp_path / "texts.json"
    source.write_text(json.dumps(texts))
    return run_script(NESTED_RUNNER, tmp_path, stack, source, limit)


def stage_results(text):
    """What each way through llm_postprocess can give for `text` (none of
    these texts has anything to clean): the literal parser's value, the JSON
    decoder's, the text itself."""
    results = []
    for parse in (ast.literal_eval, json.loads):
        try:
            results.append(repr(parse(text)))
        except Exception:
            pass
    results.append(repr(text))
    return results


@pytest.mark.parametrize("stack", STACKS, ids=STACK_IDS)
def test_nested_model_output_never_overflows_the_stack(stack, tmp_path):
    results = postprocess_in_thread(tmp_path, stack, NESTED)
    assert len(results) == len(NESTED)
    for text, result in zip(NESTED, results):
        possible = stage_results(text)
        if stack == 0:
            # The main thread's stack takes everything the tokenizer allows:
            # the first stage that accepts the text answers, as ever.
            assert result == possible[0], text[:20]
        else:
            assert result in possible, text[:20]


def test_small_stacks_reject_what_they_cannot_parse(tmp_path):
    # Literals read natively are evaluated at any depth the tokenizer
    # allows. Forms left to the host's parser (a complex number here) nested
    # deeper than the 256 KiB thread can take are a failed first stage:
    # lists go on to the JSON decoder, tuples (no JSON) come back as text.
    lists, tuples = "[" * 150 + "]" * 150, "(" * 159 + "1," + ")" * 159
    complex_list = "[" * 150 + "[]," * 10 + "1j" + "]" * 150
    complex_tuple = "(" * 159 + "1j," + ")" * 159
    results = postprocess_in_thread(tmp_path, 256 * 1024,
                                    [lists, tuples, complex_list, complex_tuple])
    assert results == [repr(ast.literal_eval(lists)), repr(ast.literal_eval(tuples)),
                       repr(complex_list), repr(complex_tuple)]


def decoded_in_main_thread(text, limit=100000):
    """What llm_postprocess gives for `text` in this main thread at a raised
    recursion limit: the decoder's value or, where the decoder gives up
    (3.12 and later bound its C recursion on their own), the text."""
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        return repr(json.loads(text))
    except RecursionError:
        return repr(text)
    finally:
        sys.setrecursionlimit(saved)


@pytest.mark.parametrize("stack", STACKS, ids=STACK_IDS)
def test_deep_json_under_a_raised_recursion_limit(stack, tmp_path):
    results = postprocess_in_thread(tmp_path, stack, DEEP_JSON, "raised-limit")
    if stack:
        # Too deep for these stacks: the decoder is not asked, the text
        # comes back as it is.
        assert results == [repr(text) for text in DEEP_JSON]
    else:
        assert results == [decoded_in_main_thread(text) for text in DEEP_JSON]


LEVELS_RUNNER = textwrap.dedent(
    """
    import json, sys
    from vesk_llms.providers import chatport
    from vesk_llms.postprocessing import tagsmith

    def deepest(probe):
        low, high = 1, 1 << 16  # probe(low) passes; probe(high) fails
        while high - low > 1:
            mid = (low + high) // 2
            try:
                probe(mid)
                low = mid
            except RecursionError:
                high = mid
        return low

    def python_frames(n):
        return 0 if n == 0 else python_frames(n - 1)

    def c_levels(n):  # one C-level recursion per nested list
        nested = []
        for _ in range(n):
            nested = [nested]
        repr(nested)

    def levels():
        return [deepest(python_frames), deepest(c_levels)]

    def chain_to_the_limit():
        chatport.async_call_api = lambda url, headers, payload: chatport.async_chat("again")
        try:
            chatport.async_chat("first").send(None)
        except RecursionError:
            pass

    def calls():
        chatport._build_chat_payload("p", model="m", temperature=0.1, enable_thinking=False)
        try:
            chatport._build_chat_payload(1, model="m", temperature=0.1, enable_thinking=False)
        except TypeError:
            pass
        chatport._extract_chat_content({"choices": [{"message": {"content": "x"}}]})
        tagsmith.normalize_result_labels({"f": "a"}, {"f": ["a"]}, ["f"], {"f": None})

    before = levels()
    for _ in range(20):
        chain_to_the_limit()
        calls()
    print(json.dumps([before, levels()]))
    """
)


def test_every_recursion_level_taken_is_given_back(tmp_path):
    """After calls, failed calls and chains that end at the limit, Python
    code and the host's C-level recursion reach as deep as before."""
    before, after = run_script(LEVELS_RUNNER, tmp_path)
    assert after == before
    assert before[0] > 500 and before[1] > 100
