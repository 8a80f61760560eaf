# Type stub for the native module vesk_llms.postprocessing.tagsmith.
#
# Parameter names, kinds and defaults are those the functions bind with at
# run time (tests/test_stubs.py holds the two against each other). The
# names starting with an underscore exist only here, for type checkers.

from collections.abc import Container, Iterable
from typing import Any, Protocol, TypeVar

class _Match(Protocol):
    # Read only: any attribute, property or slot will do.
    @property
    def page_content(self) -> Any: ...

_M_co = TypeVar("_M_co", bound=_Match, covariant=True)

class _Matches(Protocol[_M_co]):
    # Only element 0 is read: a list or tuple of matches, as a rule.
    def __getitem__(self, index: int, /) -> _M_co: ...

class _Searcher(Protocol):
    # Called as similarity_search(text, topk=1).
    def similarity_search(self, query: str, /, *, topk: int) -> _Matches[_Match]: ...

# Anything `value in allowed_labels` works on: a container, or an iterable
# that is searched by iteration.
_Labels = Container[Any] | Iterable[Any]

# Per-field mappings are dicts at run time, and dicts are invariant in their
# value type: type variables let a dict[str, list[str]] or a
# dict[str, MySearcher] through.
_L = TypeVar("_L", bound=_Labels)
_S = TypeVar("_S", bound=_Searcher)

def resolve_label(
    *,
    field: str,
    value: object,
    allowed_labels: _Labels,
    searcher: _Searcher,
) -> Any:
    """返回合法标签；非法时通过相似度检索进行修正。"""

def normalize_result_labels(
    result: dict[str, Any],
    labels: dict[str, _L],
    target_fields: list[str],
    db_maps: dict[str, _S],
) -> dict[str, Any]:
    """校验并修正指定字段的标签值，保留其他原始字段。"""
