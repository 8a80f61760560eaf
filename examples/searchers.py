"""The fuzzy-matching similarity searcher, under the names the recipes use.

The searchers live in the package (`vesk_llms.searchers`); this module keeps
the recipes' names for the fuzzy one: `FuzzyLabelSearcher` answers
``similarity_search(text, topk=...)`` with the closest labels of a fixed
label set, best first, as `LabelMatch` objects whose ``page_content`` is the
label. Matching uses rapidfuzz's default scorer (``WRatio``)::

    from vesk_llms.postprocessing.tagsmith import normalize_result_labels

    industries = ["Finance", "Healthcare", "Education"]
    fixed = normalize_result_labels(
        {"name": "ACME", "industry": "Finace"},
        {"industry": industries},
        ["industry"],
        {"industry": FuzzyLabelSearcher(industries)},
    )
    # {"name": "ACME", "industry": "Finance"}

A score cut-off (``FuzzyLabelSearcher(labels, score_cutoff=80)``) makes a
text that is like none of the labels find nothing, and the label normaliser
then raises IndexError (examples/cutoff_search.py). For corrections by
meaning ("Banking" -> "Finance") use `vesk_llms.searchers.LabelSearcher`.
"""

from vesk_llms.searchers import FuzzySearcher, Match

FuzzyLabelSearcher = FuzzySearcher
LabelMatch = Match

__all__ = ["FuzzyLabelSearcher", "LabelMatch", "FuzzySearcher", "Match"]
