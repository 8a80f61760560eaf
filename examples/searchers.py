"""A fuzzy-matching similarity searcher for the label normaliser.

`FuzzyLabelSearcher` answers ``similarity_search(text, topk=...)`` with the
closest labels of a fixed label set, best first, as `LabelMatch` objects
whose ``page_content`` is the label. Matching uses rapidfuzz's default
scorer (``WRatio``)::

    from vesk_llms.postprocessing.tagsmith import normalize_result_labels

    industries = ["Finance", "Healthcare", "Education"]
    fixed = normalize_result_labels(
        {"name": "ACME", "industry": "Finace"},
        {"industry": industries},
        ["industry"],
        {"industry": FuzzyLabelSearcher(industries)},
    )
    # {"name": "ACME", "industry": "Finance"}
"""

from rapidfuzz import process


class LabelMatch:
    """One answer of a searcher: the label and its similarity score (0-100)."""

    __slots__ = ("page_content", "score")

    def __init__(self, page_content, score):
        self.page_content = page_content
        self.score = score

    def __repr__(self):
        return f"LabelMatch({self.page_content!r}, score={self.score:.1f})"


class FuzzyLabelSearcher:
    """Finds the labels closest to a text among a fixed set of labels.

    With a ``score_cutoff`` (0-100) labels scoring below it are not matches:
    a text that is like none of the labels finds nothing, and the label
    normaliser then raises IndexError (examples/cutoff_search.py).
    """

    def __init__(self, labels, score_cutoff=None):
        self.labels = list(labels)
        self.score_cutoff = score_cutoff

    def similarity_search(self, text, topk=1):
        """The `topk` closest labels to `text`, best first (empty when the
        label set is empty or no label reaches the cut-off)."""
        if topk == 1:
            best = process.extractOne(text, self.labels, score_cutoff=self.score_cutoff)
            found = [] if best is None else [best]
        else:
            found = process.extract(
                text, self.labels, limit=topk, score_cutoff=self.score_cutoff
            )
        return [LabelMatch(label, score) for label, score, _ in found]
