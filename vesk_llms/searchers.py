"""Similarity searchers for the label normaliser.

Each searcher takes the legal labels first and answers
``similarity_search(text, topk=1)`` with a list of `Match` objects, best
first: ``page_content`` is the label, ``score`` how close it is.

- `FuzzySearcher` compares spellings (rapidfuzz's ``WRatio``, scores 0-100).
- `EmbeddingSearcher` compares meanings: the labels are embedded once, a
  query when it is asked (and kept in a bounded cache), and the labels are
  ranked by cosine similarity (scores -1..1).
- `LabelSearcher` answers an exact label, one that differs only in case or
  spacing, or a near-certain misspelling of one at once (score 1.0 for the
  first two, the edit similarity 0..1 for a misspelling), and compares
  meanings otherwise.

The embedding searchers load a model by its name on the model hub or from a
folder (``model="/path/to/folder"``). A model with ONNX weights runs on
onnxruntime, tokenizers and huggingface_hub (the ``search`` extra: no torch);
any other through sentence-transformers (the ``search-st`` extra).
``backend="onnx"`` or ``backend="sentence-transformers"`` chooses the runtime.
A model that cannot be fetched or read raises `SearcherModelError`.

    from vesk_llms.postprocessing.tagsmith import normalize_result_labels
    from vesk_llms.searchers import LabelSearcher

    industries = ["Finance", "Healthcare", "Education", "Retail"]
    fixed = normalize_result_labels(
        {"industry": "Banking"}, {"industry": industries}, ["industry"],
        {"industry": LabelSearcher(industries)},
    )
    # {"industry": "Finance"}
"""

from __future__ import annotations

import importlib
import json
import os
import re
import threading
import weakref
from collections import OrderedDict
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Iterable, NamedTuple, Sequence

if TYPE_CHECKING:  # pragma: no cover
    import numpy as np
    import numpy.typing as npt

    Vectors = npt.NDArray[np.float32]

__all__ = [
    "DEFAULT_MODEL",
    "BACKENDS",
    "Match",
    "SearcherModelError",
    "FuzzySearcher",
    "EmbeddingSearcher",
    "LabelSearcher",
]

#: The model the embedding searchers load unless told otherwise: the ONNX
#: weights of all-MiniLM-L6-v2 (see the README's section on label searchers
#: for why).
DEFAULT_MODEL = "Xenova/all-MiniLM-L6-v2"

#: The runtimes ``backend=`` names.
BACKENDS = ("onnx", "sentence-transformers")

_DEFAULT_CACHE_SIZE = 4096


class Match(NamedTuple):
    """One answer of a searcher: the label and how close it is."""

    page_content: str
    score: float


class SearcherModelError(RuntimeError):
    """An embedding model could not be fetched, read or run."""

    def __init__(self, model: str, reason: str) -> None:
        self.model = model
        self.reason = reason
        super().__init__(
            f"cannot load the embedding model {model!r}: {reason}. Give model= the name "
            "of a model on the hub or the path of a folder that holds one "
            "(model='/path/to/model'), or use FuzzySearcher, which needs no model."
        )


def _rapidfuzz() -> Any:
    try:
        import rapidfuzz
        import rapidfuzz.distance
        import rapidfuzz.process
    except ImportError as exc:
        raise ImportError(
            "the searchers need rapidfuzz: pip install 'vesk_llms[search]'"
        ) from exc
    return rapidfuzz


def _check_text(text: object, what: str = "the query") -> str:
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a str, not {type(text).__name__}")
    return text


# ---------------------------------------------------------------------------
# Fuzzy matching


class FuzzySearcher:
    """Finds the labels spelled most like a text (rapidfuzz's ``WRatio``).

    With a ``score_cutoff`` (0-100) labels scoring below it are not matches:
    a text that is like none of the labels finds nothing, and the label
    normaliser then raises IndexError.
    """

    def __init__(self, labels: Iterable[str], score_cutoff: float | None = None) -> None:
        self._process = _rapidfuzz().process
        self.labels: list[str] = list(labels)
        self.score_cutoff = score_cutoff

    def similarity_search(self, text: str, topk: int = 1) -> list[Match]:
        """The `topk` closest labels to `text`, best first (empty when the
        label set is empty or no label reaches the cut-off)."""
        if topk == 1:
            best = self._process.extractOne(text, self.labels, score_cutoff=self.score_cutoff)
            found = [] if best is None else [best]
        else:
            found = self._process.extract(
                text, self.labels, limit=topk, score_cutoff=self.score_cutoff
            )
        return [Match(label, score) for label, score, _ in found]

    def __repr__(self) -> str:
        return f"FuzzySearcher({len(self.labels)} labels, score_cutoff={self.score_cutoff!r})"


# ---------------------------------------------------------------------------
# Models


class _Encoder:
    """A loaded model: `encode(texts)` gives one unit-length row a text."""

    backend: str
    dimension: int

    def encode(self, texts: Sequence[str]) -> "Vectors":  # pragma: no cover
        raise NotImplementedError


class _OnnxEncoder(_Encoder):
    """A transformer exported to ONNX, tokenised with its tokenizer.json and
    pooled as its sentence-transformers configuration says (mean pooling
    when it says nothing), then scaled to unit length."""

    backend = "onnx"
    _BATCH = 64

    def __init__(self, folder: Path, onnx_file: str) -> None:
        # imported by name: it ships no type information
        onnxruntime = importlib.import_module("onnxruntime")
        tokenizer_file = folder / "tokenizer.json"
        if not tokenizer_file.is_file():
            raise FileNotFoundError(f"no tokenizer.json beside {onnx_file}")
        self._encode_batch = _batch_tokenizer(tokenizer_file, _max_length(folder))

        options = onnxruntime.SessionOptions()
        # A query is a few tokens: one thread answers it fastest and leaves
        # the other cores to the event loop and to other workers.
        options.intra_op_num_threads = 1
        options.inter_op_num_threads = 1
        self._session = onnxruntime.InferenceSession(
            str(folder / onnx_file), options, providers=["CPUExecutionProvider"]
        )
        self._inputs = [i.name for i in self._session.get_inputs()]
        unknown = set(self._inputs) - {"input_ids", "attention_mask", "token_type_ids"}
        if unknown:
            raise ValueError(f"{onnx_file} takes inputs this searcher cannot give: {sorted(unknown)}")
        outputs = [o.name for o in self._session.get_outputs()]
        self._pooled = "sentence_embedding" in outputs
        self._output = "sentence_embedding" if self._pooled else outputs[0]
        self._cls = _pooling_mode(folder) == "cls"
        self.dimension = int(self.encode(["a"]).shape[1])

    def encode(self, texts: Sequence[str]) -> "Vectors":
        import numpy as np
        rows = []
        for start in range(0, len(texts), self._BATCH):
            encodings = self._encode_batch(list(texts[start:start + self._BATCH]))
            ids = np.array([e.ids for e in encodings], dtype=np.int64)
            mask = np.array([e.attention_mask for e in encodings], dtype=np.int64)
            feed = {"input_ids": ids, "attention_mask": mask}
            if "token_type_ids" in self._inputs:
                feed["token_type_ids"] = np.array([e.type_ids for e in encodings], dtype=np.int64)
            feed = {name: feed[name] for name in self._inputs}
            (out,) = self._session.run([self._output], feed)
            if self._pooled:
                vectors = out
            elif self._cls:
                vectors = out[:, 0]
            else:
                weights = mask[:, :, None].astype(out.dtype)
                vectors = (out * weights).sum(axis=1) / np.maximum(weights.sum(axis=1), 1e-9)
            rows.append(vectors.astype(np.float32))
        matrix: Vectors
        if not rows:
            matrix = np.zeros((0, getattr(self, "dimension", 0)), dtype=np.float32)
        else:
            matrix = np.concatenate(rows)
            matrix = matrix / np.maximum(np.linalg.norm(matrix, axis=1, keepdims=True), 1e-12)
        return matrix


def _batch_tokenizer(path: Path, max_length: int) -> Callable[[list[str]], Any]:
    """The tokenizer.json's own encoding of a batch, padded to its longest
    text (the file's padding may be to a fixed length) with the file's
    padding token, and truncated as the file says (else to `max_length`)."""
    tokenizers = importlib.import_module("tokenizers")
    tokenizer = tokenizers.Tokenizer.from_file(str(path))
    padding = tokenizer.padding
    if isinstance(padding, dict):  # tokenizers before 1.0: settings as dicts
        pad_token = padding.get("pad_token", "[PAD]")
        pad_id = padding.get("pad_id", tokenizer.token_to_id(pad_token) or 0)
        tokenizer.enable_padding(pad_id=pad_id, pad_token=pad_token,
                                 pad_type_id=padding.get("pad_type_id", 0))
        if tokenizer.truncation is None:
            tokenizer.enable_truncation(max_length)
        return tokenizer.encode_batch  # type: ignore[no-any-return]
    if padding is None:
        pad_token = "[PAD]"
        padding = tokenizers.Padding(pad_id=tokenizer.token_to_id(pad_token) or 0, pad_token=pad_token)
    else:
        padding = tokenizers.Padding(pad_id=padding.pad_id, pad_type_id=padding.pad_type_id,
                                     pad_token=padding.pad_token, direction=padding.direction)
    tokenizer.padding = padding
    if tokenizer.truncation is None:
        tokenizer.truncation = tokenizers.Truncation(max_length=max_length)
    return tokenizer.compile().encode_batch  # type: ignore[no-any-return]


def _max_length(folder: Path) -> int:
    for name, key in (("sentence_bert_config.json", "max_seq_length"),
                      ("tokenizer_config.json", "model_max_length"),
                      ("config.json", "max_position_embeddings")):
        value = _read_json(folder / name).get(key)
        if isinstance(value, int) and 0 < value <= 8192:
            return value
    return 512


def _pooling_mode(folder: Path) -> str:
    config = _read_json(folder / "1_Pooling" / "config.json")
    return "cls" if config.get("pooling_mode_cls_token") else "mean"


def _read_json(path: Path) -> dict[str, Any]:
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


class _SentenceTransformerEncoder(_Encoder):
    backend = "sentence-transformers"

    def __init__(self, model: str) -> None:
        sentence_transformers = importlib.import_module("sentence_transformers")
        self._model = sentence_transformers.SentenceTransformer(model)
        # encode() switches the module's mode and may share buffers: one
        # call at a time.
        self._lock = threading.Lock()
        self.dimension = int(self.encode(["a"]).shape[1])

    def encode(self, texts: Sequence[str]) -> "Vectors":
        import numpy as np

        if not texts:
            return np.zeros((0, getattr(self, "dimension", 0)), dtype=np.float32)
        with self._lock:
            vectors = self._model.encode(
                list(texts), normalize_embeddings=True, convert_to_numpy=True,
                show_progress_bar=False,
            )
        return np.asarray(vectors, dtype=np.float32)


# Loaded models, shared by the searchers of a process (one per field need not
# load it again) and freed with the last searcher that uses it.
_encoders: "weakref.WeakValueDictionary[tuple[str, str | None, str | None], _Encoder]" = (
    weakref.WeakValueDictionary())
_encoders_lock = threading.Lock()

_EXTRA = {"onnx": "search", "sentence-transformers": "search-st"}
_RUNTIME = {"onnx": "onnxruntime, tokenizers, huggingface_hub and numpy",
            "sentence-transformers": "sentence-transformers"}


def _load_encoder(model: str, backend: str | None, onnx_file: str | None) -> _Encoder:
    if backend is not None and backend not in BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(map(repr, BACKENDS))} or None, not {backend!r}")
    if onnx_file is not None and backend == "sentence-transformers":
        raise ValueError("onnx_file names ONNX weights: it goes with backend='onnx' or None")
    key = (model, backend, onnx_file)
    with _encoders_lock:
        encoder = _encoders.get(key)
        if encoder is None:
            encoder = _open(model, backend, onnx_file)
            _encoders[key] = encoder
            # found again by the runtime it turned out to need (a searcher
            # rebuilt in another process names it)
            _encoders[(model, encoder.backend, onnx_file)] = encoder
        return encoder


def _open(model: str, backend: str | None, onnx_file: str | None) -> _Encoder:
    folder = Path(model).expanduser()
    local = folder.is_dir()
    if not local and _looks_like_path(model):
        raise SearcherModelError(model, "there is no such folder")
    if not local and backend in (None, "onnx"):
        # ONNX weights fetched before load from the hub's cache, with no
        # request: a model's start does not wait on the hub, and Ctrl-C
        # meanwhile has no download threads to wait for
        found = _cached_onnx(model, onnx_file)
        if found is not None:
            return _open_onnx(model, *found)
    if local:
        files = _folder_files(folder)
    else:
        files, cached = _hub_files(model)
        if cached is not None:
            folder, local = cached, True
    onnx_files = [f for f in files if f.endswith(".onnx")]
    if onnx_file is not None:
        backend = backend or "onnx"
    if backend is None:
        backend = "onnx" if onnx_files else "sentence-transformers"
    try:
        if backend == "onnx":
            chosen = onnx_file or _choose_onnx(onnx_files)
            if chosen is None:
                raise SearcherModelError(model, "it holds no ONNX weights (a .onnx file)")
            if chosen not in files:
                raise SearcherModelError(model, f"it holds no {chosen}")
            if not local:
                folder = _hub_download(model, chosen, files)
            return _open_onnx(model, folder, chosen)
        return _SentenceTransformerEncoder(str(folder) if local else model)
    except SearcherModelError:
        raise
    except ImportError as exc:
        raise SearcherModelError(
            model, f"the {backend} runtime needs {_RUNTIME[backend]} "
                   f"(pip install 'vesk_llms[{_EXTRA[backend]}]'): {_why(exc)}"
        ) from exc
    except Exception as exc:
        raise SearcherModelError(model, _why(exc)) from exc


def _open_onnx(model: str, folder: Path, onnx_file: str) -> _Encoder:
    try:
        return _OnnxEncoder(folder, onnx_file)
    except SearcherModelError:
        raise
    except ImportError as exc:
        raise SearcherModelError(
            model, f"the onnx runtime needs {_RUNTIME['onnx']} "
                   f"(pip install 'vesk_llms[{_EXTRA['onnx']}]'): {_why(exc)}"
        ) from exc
    except Exception as exc:
        raise SearcherModelError(model, _why(exc)) from exc


def _cached_onnx(model: str, onnx_file: str | None) -> tuple[Path, str] | None:
    """The folder of the hub cache's copy of `model` and the ONNX file to
    load from it, when that copy holds the weights the hub would give (the
    file named, or the full-precision model.onnx) and the tokenizer; None
    otherwise, and where huggingface_hub is missing."""
    try:
        import huggingface_hub

        tokenizer = huggingface_hub.try_to_load_from_cache(model, "tokenizer.json")
    except Exception:
        return None
    if not isinstance(tokenizer, str):
        return None
    folder = Path(tokenizer).parent  # the snapshot of the revision the cache has
    wanted = [onnx_file] if onnx_file is not None else ["model.onnx", "onnx/model.onnx"]
    chosen = next((name for name in wanted if (folder / name).is_file()), None)
    return None if chosen is None else (folder, chosen)


def _why(exc: BaseException) -> str:
    """An exception in a line: its type and its message's first line."""
    lines = str(exc).strip().splitlines()
    return f"{type(exc).__name__}: {lines[0]}" if lines else type(exc).__name__


def _looks_like_path(model: str) -> bool:
    # A hub name is "owner/name" or "name"; anything else is meant as a folder.
    return (model.startswith((".", "~", os.sep)) or model.count("/") > 1
            or (os.altsep is not None and os.altsep in model)
            or not re.fullmatch(r"[\w.-]+(/[\w.-]+)?", model))


def _choose_onnx(onnx_files: list[str]) -> str | None:
    for preferred in ("model.onnx", "onnx/model.onnx"):
        if preferred in onnx_files:
            return preferred
    return min(onnx_files, key=lambda f: (f.count("/"), len(f), f)) if onnx_files else None


def _hub_files(model: str) -> tuple[list[str], Path | None]:
    """The files of a hub model, and the folder of its local copy when the
    hub cannot be asked (offline, a model fetched before is still found)."""
    try:
        import huggingface_hub
    except ImportError as exc:
        raise SearcherModelError(
            model, "loading a model by name needs huggingface_hub "
                   "(pip install 'vesk_llms[search]')") from exc
    try:
        return sorted(huggingface_hub.list_repo_files(model)), None
    except Exception as exc:
        cached = _cached_folder(huggingface_hub, model)
        if cached is None:
            raise SearcherModelError(
                model, f"the hub cannot give it ({_why(exc)}) and there is no folder of that name"
            ) from exc
        return _folder_files(cached), cached


def _cached_folder(huggingface_hub: Any, model: str) -> Path | None:
    for name in ("config.json", "tokenizer.json", "modules.json"):
        try:
            found = huggingface_hub.try_to_load_from_cache(model, name)
        except Exception:
            return None
        if isinstance(found, str):
            return Path(found).parent
    return None


def _folder_files(folder: Path) -> list[str]:
    # without hidden folders (a hub download's .cache holds its bookkeeping)
    names = (p.relative_to(folder) for p in folder.rglob("*") if p.is_file())
    return sorted(n.as_posix() for n in names if not any(part.startswith(".") for part in n.parts[:-1]))


def _hub_download(model: str, onnx_file: str, files: list[str]) -> Path:
    import huggingface_hub

    wanted = {onnx_file, onnx_file + "_data", onnx_file + ".data", "tokenizer.json",
              "tokenizer_config.json", "special_tokens_map.json", "config.json",
              "sentence_bert_config.json", "1_Pooling/config.json"}
    try:
        return Path(huggingface_hub.snapshot_download(
            model, allow_patterns=sorted(wanted & set(files))))
    except Exception as exc:
        raise SearcherModelError(model, f"the hub cannot give it ({_why(exc)})") from exc


# ---------------------------------------------------------------------------
# Searching by meaning


class EmbeddingSearcher:
    """Finds the labels closest in meaning to a text.

    The labels are embedded once, here; a query is embedded when it is
    asked, and its similarities to the labels are kept in a cache of the
    last `cache_size` queries (0: no cache). Labels with a cosine similarity
    below `score_cutoff` are not matches. Safe to use from several threads.
    """

    def __init__(
        self,
        labels: Iterable[str],
        model: str | os.PathLike[str] = DEFAULT_MODEL,
        backend: str | None = None,
        score_cutoff: float | None = None,
        cache_size: int = _DEFAULT_CACHE_SIZE,
        *,
        onnx_file: str | None = None,
    ) -> None:
        if cache_size < 0:
            raise ValueError("cache_size must be 0 or more")
        self.labels: list[str] = list(labels)
        for label in self.labels:
            _check_text(label, "a label")
        if not isinstance(model, (str, os.PathLike)):
            raise TypeError(f"model must be a hub name or a folder, not {type(model).__name__}")
        self.model: str = os.fspath(model)
        self.score_cutoff = score_cutoff
        self.cache_size = cache_size
        self._onnx_file = onnx_file
        self._encoder = _load_encoder(self.model, backend, onnx_file)
        self.backend: str = self._encoder.backend
        self._matrix = self._encoder.encode(self.labels)
        self._cache: OrderedDict[str, Vectors] = OrderedDict()
        self._lock = threading.Lock()
        self._hits = self._misses = 0

    def similarity_search(self, text: str, topk: int = 1) -> list[Match]:
        """The `topk` labels closest in meaning to `text`, best first (empty
        when the label set is empty or no label reaches the cut-off)."""
        _check_text(text)
        if not self.labels or topk < 1:
            return []
        scores = self._scores(text)
        import numpy as np
        if topk == 1:
            order = [int(scores.argmax(axis=0))]
        else:
            order = np.argsort(-scores, kind="stable")[:topk].tolist()
        cutoff = self.score_cutoff
        return [Match(self.labels[i], float(scores[i])) for i in order
                if cutoff is None or scores[i] >= cutoff]

    def cache_info(self) -> dict[str, int]:
        """Queries answered from the cache, queries embedded, and the cache's
        size and bound."""
        with self._lock:
            return {"hits": self._hits, "misses": self._misses,
                    "size": len(self._cache), "maxsize": self.cache_size}

    def cache_clear(self) -> None:
        """Forgets the cached queries and the counts."""
        with self._lock:
            self._cache.clear()
            self._hits = self._misses = 0

    def _scores(self, text: str) -> "Vectors":
        cache = self._cache
        with self._lock:
            known = cache.get(text)
            if known is not None:
                cache.move_to_end(text)
                self._hits += 1
                return known
            self._misses += 1
        # Embedded outside the lock: other threads' cached queries need not
        # wait for it.
        scores: Vectors = self._matrix @ self._encoder.encode([text])[0]
        scores.flags.writeable = False
        if self.cache_size:
            with self._lock:
                cache[text] = scores
                cache.move_to_end(text)
                while len(cache) > self.cache_size:
                    cache.popitem(last=False)
        return scores

    def __reduce__(self) -> tuple[Any, ...]:
        # Sent to another process (a Ray actor, a worker) as what builds it.
        return (_rebuild, (type(self), self.labels, self.model, self.backend,
                           self.score_cutoff, self.cache_size, self._onnx_file))

    def __repr__(self) -> str:
        return (f"{type(self).__name__}({len(self.labels)} labels, model={self.model!r}, "
                f"backend={self.backend!r}, score_cutoff={self.score_cutoff!r})")


def _rebuild(cls: type, labels: list[str], model: str, backend: str, score_cutoff: float | None,
             cache_size: int, onnx_file: str | None) -> Any:
    return cls(labels, model, backend, score_cutoff, cache_size, onnx_file=onnx_file)


# ---------------------------------------------------------------------------
# Spelling first, meaning otherwise

_SPACING = re.compile(r"[\s_\-]+")


def _fold(text: str) -> str:
    """A label without case and spacing: "Real  estate" and "real-Estate"
    are both "realestate"."""
    return _SPACING.sub("", text).casefold()


def _edit_budget(length: int) -> int:
    """How many edits a misspelling of a folded label this long may have and
    still be near-certain: none below four letters, one up to eight, two
    beyond."""
    return 0 if length < 4 else 1 if length <= 8 else 2


# How much closer in meaning another label must be to overrule a misspelling
# of a label of up to _SHORT letters (in cosine similarity: the short
# misspellings of bench/data/label_queries.json are at most 0.15 closer to
# another label with the models measured there, words a letter away from a
# label that mean another one 0.27 and more).
_SHORT = 8
_MEANING_OVERRULES = 0.25


class LabelSearcher(EmbeddingSearcher):
    """The searcher to reach for: spelling first, meaning otherwise.

    A text that is a label, or a label but for case and spacing, finds it
    with score 1.0. A near-certain misspelling (within one edit of a label of
    up to eight letters, two of a longer one, transpositions counting as
    one, closer to it than to any other label, and, for a label of up to
    eight letters, not plainly closer in meaning to another label) finds it
    with its edit similarity (0-1), the
    other labels following by meaning. Anything else is searched by meaning as
    `EmbeddingSearcher` does, with cosine similarities as scores and
    `score_cutoff` applying to them.
    """

    def __init__(
        self,
        labels: Iterable[str],
        model: str | os.PathLike[str] = DEFAULT_MODEL,
        backend: str | None = None,
        score_cutoff: float | None = None,
        cache_size: int = _DEFAULT_CACHE_SIZE,
        *,
        onnx_file: str | None = None,
    ) -> None:
        rapidfuzz = _rapidfuzz()
        super().__init__(labels, model, backend, score_cutoff, cache_size, onnx_file=onnx_file)
        self._extract = rapidfuzz.process.extract
        self._osa = rapidfuzz.distance.OSA.distance
        self._index: dict[str, int] = {}
        self._folded_index: dict[str, int] = {}
        for i, label in enumerate(self.labels):
            self._index.setdefault(label, i)
            self._folded_index.setdefault(_fold(label), i)
        self._folded = list(self._folded_index)

    def similarity_search(self, text: str, topk: int = 1) -> list[Match]:
        """The `topk` closest labels to `text`, best first: the label it
        spells, if any, then the labels closest in meaning."""
        _check_text(text)
        if not self.labels or topk < 1:
            return []
        spelled = self._spelled(text)
        if spelled is None:
            return super().similarity_search(text, topk)
        if topk == 1:
            return [spelled]
        rest = [m for m in super().similarity_search(text, topk + 1)
                if m.page_content != spelled.page_content]
        return [spelled] + rest[:topk - 1]

    def _spelled(self, text: str) -> Match | None:
        i = self._index.get(text)
        if i is None:
            folded = _fold(text)
            i = self._folded_index.get(folded)
            if i is None:
                return self._misspelled(text, folded)
        return Match(self.labels[i], 1.0)

    def _misspelled(self, text: str, folded: str) -> Match | None:
        if len(folded) < 3:
            return None
        near = self._extract(folded, self._folded, scorer=self._osa, limit=2)
        if not near:
            return None
        label, distance, _ = near[0]
        if distance > _edit_budget(len(label)):
            return None
        if len(near) > 1 and near[1][1] <= distance:
            return None  # as near to another label: not certain
        i = self._folded_index[label]
        # A word a letter away from a short label may be another word:
        # "Banking" is not "Baking" when "Finance" is a label too. (An edit
        # or two seldom makes a long word another one, and a misspelt long
        # word can be far in meaning from what it spells: "Hospitallity".)
        if len(label) <= _SHORT:
            scores = self._scores(text)
            if float(scores.max(axis=0)) - float(scores[i]) > _MEANING_OVERRULES:
                return None
        return Match(self.labels[i], 1.0 - distance / max(len(folded), len(label)))
