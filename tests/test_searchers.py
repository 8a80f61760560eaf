"""vesk_llms.searchers with the default model, downloaded from the hub."""
import gc
import json
import sys
import pickle
import shutil
import threading
import weakref
from pathlib import Path

import pytest

from vesk_llms.postprocessing.tagsmith import normalize_result_labels, resolve_label

pytest.importorskip("rapidfuzz")
pytest.importorskip("onnxruntime")
huggingface_hub = pytest.importorskip("huggingface_hub")

from vesk_llms import searchers  # noqa: E402
from vesk_llms.searchers import (  # noqa: E402
    DEFAULT_MODEL, EmbeddingSearcher, FuzzySearcher, LabelSearcher, Match, SearcherModelError,
)

INDUSTRIES = ["Finance", "Healthcare", "Education", "Retail"]
SIZES = ["small", "medium", "large"]
LABELLED = Path(__file__).resolve().parents[1] / "bench" / "data" / "label_queries.json"
ONNX_FILES = ["tokenizer.json", "tokenizer_config.json", "special_tokens_map.json",
              "config.json", "onnx/model.onnx"]


@pytest.fixture(scope="module")
def embedding():
    return EmbeddingSearcher(INDUSTRIES)


@pytest.fixture(scope="module")
def label():
    return LabelSearcher(INDUSTRIES)


def found(searcher, text, topk=1):
    return [m.page_content for m in searcher.similarity_search(text, topk=topk)]


# ---------------------------------------------------------------------------
# Correction by meaning


@pytest.mark.parametrize("text, meant", [("Banking", "Finance"), ("Medical", "Healthcare"),
                                         ("Universities", "Education"), ("Grocery stores", "Retail")])
def test_meaning_corrects_what_spelling_gets_wrong(embedding, label, text, meant):
    assert found(FuzzySearcher(INDUSTRIES), text) != [meant]
    assert found(embedding, text) == [meant]
    assert found(label, text) == [meant]


def test_the_label_normaliser_corrects_by_meaning(label):
    result = {"name": "ACME", "industry": "Banking", "size": "smal"}
    labels = {"industry": INDUSTRIES, "size": SIZES}
    fields = ["industry", "size"]
    by_meaning = {"industry": label, "size": LabelSearcher(SIZES)}
    by_spelling = {"industry": FuzzySearcher(INDUSTRIES), "size": FuzzySearcher(SIZES)}

    assert normalize_result_labels(result, labels, fields, by_meaning) == {
        "name": "ACME", "industry": "Finance", "size": "small"}
    assert normalize_result_labels(result, labels, fields, by_spelling)["industry"] != "Finance"
    assert resolve_label(field="industry", value="Medical", allowed_labels=INDUSTRIES,
                         searcher=label) == "Healthcare"


def test_label_searcher_is_never_worse_on_the_labelled_set(embedding):
    data = json.loads(LABELLED.read_text(encoding="utf-8"))
    labels = data["industries"]
    each = {"fuzzy": FuzzySearcher(labels), "embedding": EmbeddingSearcher(labels),
            "label": LabelSearcher(labels)}

    def right(name, group):
        return sum(found(each[name], text) == [gold] for text, gold in data["groups"][group].items())

    for group in ("misspellings", "case and spacing"):
        assert right("label", group) == len(data["groups"][group]), group
    assert right("label", "misspellings") >= right("fuzzy", "misspellings")
    for group in ("synonyms", "narrower terms"):
        assert right("label", group) >= right("embedding", group), group
        assert right("label", group) > right("fuzzy", group), group


# ---------------------------------------------------------------------------
# LabelSearcher: spelling first


SPELLED = ["Finance", "Healthcare", "Education", "Retail", "Real Estate", "Media", "Baking"]


@pytest.mark.parametrize("text, spelled, score", [
    ("Finance", "Finance", 1.0),
    ("finance", "Finance", 1.0),
    ("REAL ESTATE", "Real Estate", 1.0),
    ("real-estate", "Real Estate", 1.0),
    (" Real  estate ", "Real Estate", 1.0),
    ("Health care", "Healthcare", 1.0),
    ("Finace", "Finance", 1 - 1 / 7),       # a letter left out
    ("Retial", "Retail", 1 - 1 / 6),        # two letters swapped: one edit
    ("Meida", "Media", 1 - 1 / 5),
    ("helthcre", "Healthcare", 1 - 2 / 10),  # two edits in a long label
    ("Bakng", "Baking", 1 - 1 / 6),
])
def test_label_searcher_answers_a_spelling_of_a_label_first(text, spelled, score):
    searcher = LabelSearcher(SPELLED)
    (match,) = searcher.similarity_search(text)
    assert match.page_content == spelled
    assert match.score == pytest.approx(score)
    if score == 1.0:  # a label's own spelling is answered without embedding the text
        assert searcher.cache_info()["misses"] == 0


@pytest.mark.parametrize("labels, text, meant", [
    (SPELLED, "Medical", "Healthcare"),  # two edits from "Media": too many for a short label
    (SPELLED, "Banking", "Finance"),     # a letter from "Baking", but plainly "Finance" by meaning
    (SPELLED, "IT", None),               # too short to call a misspelling
    (["Cart", "Card"], "Carx", None),    # as near to both: not certain
])
def test_label_searcher_searches_by_meaning_what_is_no_certain_spelling(labels, text, meant):
    by_label = LabelSearcher(labels).similarity_search(text, topk=2)
    by_meaning = EmbeddingSearcher(labels).similarity_search(text, topk=2)
    assert by_label == by_meaning
    assert meant in (None, by_label[0].page_content)


# ---------------------------------------------------------------------------
# Scores, cut-off, topk, empty label sets


def test_a_label_is_closest_to_itself_however_the_labels_were_padded():
    # the labels are embedded as one padded batch, a query alone: pooling that
    # counted the padding would give the same text two embeddings
    labels = ["Finance", "Wholesale distribution of industrial machinery and spare parts"]
    (match,) = EmbeddingSearcher(labels).similarity_search("Finance")
    assert match.page_content == "Finance"
    assert match.score == pytest.approx(1.0, abs=1e-5)


def test_topk(embedding, label):
    for searcher in (embedding, label):
        matches = searcher.similarity_search("Banking", topk=3)
        assert len(matches) == 3 and matches[0].page_content == "Finance"
        assert len({m.page_content for m in matches}) == 3
        assert [m.score for m in matches] == sorted((m.score for m in matches), reverse=True)
        assert sorted(found(searcher, "Banking", topk=10)) == sorted(INDUSTRIES)
        assert searcher.similarity_search("Banking", topk=0) == []
    exact = label.similarity_search("Retail", topk=4)
    assert exact[0] == Match("Retail", 1.0)
    assert sorted(m.page_content for m in exact) == sorted(INDUSTRIES)


def test_score_cutoff():
    strict = EmbeddingSearcher(INDUSTRIES, score_cutoff=0.6)
    assert found(strict, "Banking") == ["Finance"]
    assert found(strict, "Banking", topk=4) == ["Finance"]
    assert strict.similarity_search("zxqv 1234") == []
    assert all(m.score >= 0.6 for m in strict.similarity_search("Medical", topk=4))
    with pytest.raises(IndexError):
        resolve_label(field="industry", value="zxqv 1234", allowed_labels=INDUSTRIES,
                      searcher=strict)

    # the cut-off is on meaning; a spelling of a label is found whatever it is
    label = LabelSearcher(INDUSTRIES, score_cutoff=0.99)
    assert found(label, "Finace") == ["Finance"]
    assert found(label, "Banking") == []


@pytest.mark.parametrize("make", [FuzzySearcher, EmbeddingSearcher, LabelSearcher])
def test_an_empty_label_set_finds_nothing(make):
    searcher = make([])
    assert searcher.similarity_search("Finance") == []
    assert searcher.similarity_search("Finance", topk=3) == []
    with pytest.raises(IndexError):
        resolve_label(field="industry", value="Finance", allowed_labels=[], searcher=searcher)


def test_texts_must_be_str(embedding):
    with pytest.raises(TypeError, match="str"):
        embedding.similarity_search(None)
    with pytest.raises(TypeError, match="str"):
        EmbeddingSearcher(["Finance", 3])


# ---------------------------------------------------------------------------
# The query cache


@pytest.fixture
def count_embeddings(monkeypatch):
    """count_embeddings(searcher) -> list of the texts the searcher's model
    is asked to embed from now on."""
    def install(searcher):
        asked = []
        encoder = searcher._encoder
        encode = encoder.encode

        def counting(texts):
            asked.extend(texts)
            return encode(texts)

        monkeypatch.setattr(encoder, "encode", counting)
        return asked
    return install


def test_repeated_queries_are_not_embedded_again(count_embeddings):
    searcher = EmbeddingSearcher(INDUSTRIES)
    asked = count_embeddings(searcher)
    first = searcher.similarity_search("Banking", topk=2)
    assert searcher.similarity_search("Banking", topk=2) == first
    assert found(searcher, "Banking") == ["Finance"]
    assert found(searcher, "Medical") == ["Healthcare"]
    assert asked == ["Banking", "Medical"]
    assert searcher.cache_info() == {"hits": 2, "misses": 2, "size": 2, "maxsize": 4096}


@pytest.mark.parametrize("cache_size, queries, embedded", [
    # least recently used out: "B" goes, "A" (just asked) stays
    (2, "A B A C A B", "A B C B"),
    (1, "A B A", "A B A"),
    (0, "A A A", "A A A"),
])
def test_the_cache_is_bounded(count_embeddings, cache_size, queries, embedded):
    fresh = EmbeddingSearcher(INDUSTRIES, cache_size=0)
    answers = {q: fresh.similarity_search(q, topk=4) for q in set(queries.split())}
    searcher = EmbeddingSearcher(INDUSTRIES, cache_size=cache_size)
    asked = count_embeddings(searcher)
    for q in queries.split():
        assert searcher.similarity_search(q, topk=4) == answers[q]
    assert asked == embedded.split()
    assert searcher.cache_info()["size"] == min(cache_size, len(set(queries.split())))


def test_threads_get_the_answers_one_thread_gets():
    texts = ["Banking", "Medical", "Schooling", "Shops", "Finace", "retail", "Hospitals",
             "Insurance", "Universities", "Pharma", "Grocery", "Lending"]
    expected = {t: LabelSearcher(INDUSTRIES, cache_size=0).similarity_search(t, topk=2)
                for t in texts}
    shared = LabelSearcher(INDUSTRIES, cache_size=3)  # evicting all the time
    failures = []

    def work(offset):
        for i in range(60):
            text = texts[(i + offset) % len(texts)]
            answer = shared.similarity_search(text, topk=2)
            if answer != expected[text]:
                failures.append((text, answer))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert shared.cache_info()["size"] <= 3


def test_a_searcher_sent_to_another_process_is_built_again(label):
    copy = pickle.loads(pickle.dumps(label))
    assert type(copy) is LabelSearcher and copy.labels == INDUSTRIES
    assert copy.backend == "onnx"
    for text in ("Banking", "Finace", "Retail"):
        assert copy.similarity_search(text, topk=2) == label.similarity_search(text, topk=2)


def test_searchers_of_one_model_share_it_and_free_it(model_folder):
    a = EmbeddingSearcher(["x"], model=str(model_folder))
    b = LabelSearcher(["y"], model=str(model_folder))
    assert a._encoder is b._encoder
    loaded = weakref.ref(a._encoder)
    del a, b
    gc.collect()
    assert loaded() is None


# ---------------------------------------------------------------------------
# Models: by name, from a folder, and what cannot be loaded


@pytest.fixture(scope="module")
def model_folder(tmp_path_factory):
    """The default model's files, copied out of the hub's cache."""
    cached = Path(huggingface_hub.snapshot_download(DEFAULT_MODEL, allow_patterns=ONNX_FILES))
    folder = tmp_path_factory.mktemp("models") / "minilm"
    for name in ONNX_FILES:
        if (cached / name).exists():
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(cached / name, folder / name)
    return folder


def test_a_folder_instead_of_a_name(model_folder, embedding, monkeypatch):
    def no_hub(*args, **kwargs):
        raise AssertionError("a folder is read without asking the hub")

    monkeypatch.setattr(huggingface_hub, "list_repo_files", no_hub)
    monkeypatch.setattr(huggingface_hub, "snapshot_download", no_hub)
    for model in (str(model_folder), model_folder):
        local = EmbeddingSearcher(INDUSTRIES, model=model)
        assert local.backend == "onnx"
        for text in ("Banking", "Oil and gas"):
            ours, hubs = local.similarity_search(text, topk=4), embedding.similarity_search(text, topk=4)
            assert [m.page_content for m in ours] == [m.page_content for m in hubs]
            assert [m.score for m in ours] == pytest.approx([m.score for m in hubs], abs=1e-5)


def test_a_model_fetched_before_loads_without_asking_the_hub(monkeypatch, embedding):
    asked = []

    def away(*args, **kwargs):
        asked.append(args)
        raise ConnectionError("no network")

    monkeypatch.setattr(huggingface_hub, "list_repo_files", away)
    monkeypatch.setattr(searchers, "_encoders", weakref.WeakValueDictionary())
    offline = EmbeddingSearcher(INDUSTRIES)
    assert asked == []  # its ONNX weights and tokenizer found in the hub's cache
    assert offline._encoder is not embedding._encoder
    ours, hubs = offline.similarity_search("Banking", topk=4), embedding.similarity_search("Banking", topk=4)
    assert [m.page_content for m in ours] == [m.page_content for m in hubs]
    assert [m.score for m in ours] == pytest.approx([m.score for m in hubs], abs=1e-6)


def write_folder(folder, model_folder, names):
    for name in names:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(model_folder / name, folder / name)
    return folder


@pytest.mark.parametrize("case", ["hub name", "no folder", "empty folder", "no tokenizer",
                                  "broken weights", "no onnx weights"])
def test_a_model_that_cannot_be_loaded(case, tmp_path, model_folder):
    folder = tmp_path / "model"
    folder.mkdir()
    kwargs = {}
    if case == "hub name":
        model = "vesk-llms-tests/no-such-model"
    elif case == "no folder":
        model = str(tmp_path / "missing")
    elif case == "empty folder":
        model = str(folder)
    elif case == "no tokenizer":
        model = str(write_folder(folder, model_folder, ["config.json", "onnx/model.onnx"]))
    elif case == "broken weights":
        write_folder(folder, model_folder, ["tokenizer.json", "config.json"])
        (folder / "model.onnx").write_bytes(b"not a model")
        model = str(folder)
    else:
        model = str(write_folder(folder, model_folder, ["tokenizer.json", "config.json"]))
        kwargs["backend"] = "onnx"
    for make in (EmbeddingSearcher, LabelSearcher):
        with pytest.raises(SearcherModelError) as caught:
            make(INDUSTRIES, model=model, **kwargs)
        message = str(caught.value)
        assert repr(model) in message and "model=" in message and "FuzzySearcher" in message
        assert isinstance(caught.value, RuntimeError) and caught.value.model == model


def test_a_runtime_that_is_not_installed_and_arguments_that_make_no_sense(model_folder, monkeypatch):
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    with pytest.raises(SearcherModelError, match=r"search-st"):
        EmbeddingSearcher(INDUSTRIES, model=str(model_folder), backend="sentence-transformers")
    with pytest.raises(ValueError, match="backend"):
        EmbeddingSearcher(INDUSTRIES, backend="torch")
    with pytest.raises(ValueError, match="onnx_file"):
        EmbeddingSearcher(INDUSTRIES, backend="sentence-transformers", onnx_file="model.onnx")
    with pytest.raises(TypeError, match="model"):
        EmbeddingSearcher(INDUSTRIES, model=None)


# ---------------------------------------------------------------------------
# The module in the distribution


def test_the_module_is_installed_and_imports_no_runtime():
    import importlib.metadata
    import subprocess

    installed = {str(f) for f in importlib.metadata.files("vesk_llms")}
    assert "vesk_llms/searchers.py" in installed
    assert Path(searchers.__file__).resolve() == Path(
        importlib.metadata.distribution("vesk_llms").locate_file("vesk_llms/searchers.py")).resolve()
    # importing it needs none of the extras: they are imported when a searcher is made
    heavy = ("numpy", "onnxruntime", "tokenizers", "huggingface_hub", "rapidfuzz",
             "sentence_transformers", "torch")
    code = f"import sys, vesk_llms.searchers; print([m for m in {heavy!r} if m in sys.modules])"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          cwd=Path(searchers.__file__).parents[2])
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
