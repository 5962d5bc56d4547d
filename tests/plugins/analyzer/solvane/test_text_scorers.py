"""korvane.plugins.analyzer.solvane's text scorers: framework and indicator scores of a function's source and name."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from reference import solvane as ref

from korvane.plugins.analyzer import solvane as sv

# ---------------------------------------------------------------------------------------------------------------
# Text scorers
# ---------------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "code, framework, expected",
    [
        ("np.array(x) @ np.linalg.inv(y)", "numpy", 0.4),
        ("np.array(x) @ np.linalg.inv(y)", "NUMPY", 0.0),
        ("np.array(x) @ np.linalg.inv(y)", "tensorflow", 0.0),
        ("np.array(x) @ np.linalg.inv(y)", None, 0.0),
        (None, "jax", 0.0),
        ("", "numpy", 0.0),
        ("import Pandas as pd; pd.DataFrame(d).GroupBy('k')", "pandas", 0.4),
        ("model.fit(X, y); model.predict(X); FITTED", "sklearn", 0.2),
        ("x = arrays + subarray", "numpy", 0.0),
        (" ".join(["numpy"] * 9), "numpy", 0.9),
        (" ".join(["numpy"] * 10), "numpy", 1.0),
        (" ".join(["numpy"] * 11), "numpy", 1.0),
        # "np." needs a word character after it to end on a word boundary.
        (" ".join(["np."] * 100), "numpy", 0.0),
        (" ".join(["np.dot"] * 100), "numpy", 1.0),
    ],
)
def test_quick_framework_score(code, framework, expected):
    result = sv.quick_framework_score(code, framework)
    assert type(result) is float
    assert result == expected
    assert result == ref.quick_framework_score(code, framework)


def test_quick_framework_score_none_code_fails_in_findall():
    with pytest.raises(TypeError, match="expected string or bytes-like object"):
        sv.quick_framework_score(None, "numpy")


@pytest.mark.parametrize(
    "code, name, expected",
    [
        ("", None, (0, 0, 0, 0, 0, 0, 0)),
        ("", "", (0, 0, 0, 0, 0, 0, 0)),
        ("def f(x):\n    return x", "matmul_worker", (0, 0, 0, 1, 0, 0, 0)),
        ("total = sum(a) + sum(b)", "", (1, 0, 0, 2, 0, 0, 0)),
        ("total = sum(a) + sum(b)", None, (1, 0, 0, 2, 0, 0, 0)),
        # Short words match inside longer ones: format -> for, bitmap -> map, lambda -> mb, rgb -> gb.
        ("format", "", (1, 0, 0, 0, 0, 0, 0)),
        ("bitmap", "", (0, 0, 0, 0, 0, 1, 0)),
        ("lambda", "", (0, 0, 0, 0, 1, 0, 0)),
        ("rgb", "", (0, 0, 0, 0, 1, 0, 0)),
        # The name counts for GPU operations and embarrassingly parallel work only; a word in both counts once.
        ("", "map_workload", (0, 0, 0, 0, 0, 2, 0)),
        ("sum", "SUM_LOCK_thread_pool", (1, 0, 0, 1, 0, 0, 0)),
        ("@", "@", (0, 0, 0, 1, 0, 0, 0)),
        ("WITH LOCK: GLOBAL X", None, (0, 0, 0, 0, 0, 0, 2)),
        ("a ** b", "", (0, 0, 0, 2, 0, 0, 0)),
        ("ProcessPoolExecutor", "", (0, 0, 2, 0, 0, 0, 0)),
    ],
)
def test_score_indicators(code, name, expected):
    result = sv.score_indicators(code, name)
    assert type(result) is tuple
    assert all(type(count) is int for count in result)
    assert result == expected
    assert result == ref.score_indicators(code, name)


def test_score_indicators_every_word_once():
    everything = " ".join(w for words in ref.INDICATOR_WORDS for w in words)
    assert sv.score_indicators(everything * 3, "") == (15, 10, 11, 36, 13, 8, 8)
    assert sv.normalize_scores(*sv.score_indicators(everything, None)[:5]) == (1.0,) * 5


@pytest.mark.parametrize(
    "code, expected",
    [
        ("", (0.0, 0.0, 0.0)),
        ("df.transform(x)", (0.0, 1 / 18.0, 1 / 18.0)),
        ("import numpy as np\nnp.dot(a, b).sum()", (4 / 25.0, 0.0, 0.0)),
        ("PD.GroupBy", (0.0, 2 / 18.0, 0.0)),
        (" ".join(w for words in ref.FRAMEWORK_WORDS for w in words), (1.0, 1.0, 1.0)),
    ],
)
def test_score_framework_patterns(code, expected):
    result = sv.score_framework_patterns(code)
    assert type(result) is tuple
    assert all(type(score) is float for score in result)
    assert result == expected
    assert result == ref.score_framework_patterns(code)


def test_text_scorers_need_a_str_code():
    for call in (lambda: sv.score_framework_patterns(None), lambda: sv.score_indicators(None, "f")):
        with pytest.raises(TypeError, match="lower"):
            call()


@pytest.mark.parametrize(
    "code, name",
    [
        # Kelvin sign: lower-cases to the ASCII k, so "LOC\u212a" holds "lock" only after lower-casing.
        ("LOC\u212a", None),
        ("with LOC\u212a:", "\u212aERNEL"),
        # Dotted capital I grows into two code points; the words after it must still be found.
        ("\u0130" * 5 + " SUM(ARRAY)", "\u0130\u0130MAP"),
        # Two- and four-byte texts.
        ("ARRAY \u20ac RESHAPE", "MATMUL \u20ac"),
        ("ARRAY \U0001f600 RESHAPE", "\U0001f600 MAP"),
        # Code points whose low byte is an ASCII letter must not stand in for it: \u0173 ends in 's', \u016d in 'm'.
        ("\u0173um \u016dap for\u0100", "\u0173qrt"),
        ("\U00010073um \U00010166ft", "\U0001006dap"),
        # A Latin-1 text (one byte per code point, not ASCII).
        ("\xc4RRAY array \xdf SUM", "\xe9map"),
    ],
)
def test_text_scorers_non_ascii(code, name):
    assert sv.score_indicators(code, name) == ref.score_indicators(code, name)
    assert sv.score_framework_patterns(code) == ref.score_framework_patterns(code)


def test_kelvin_sign_matches_after_lower_casing():
    assert sv.score_indicators("LOC\u212a", None) == (0, 0, 0, 0, 0, 0, 1)
    assert sv.score_indicators("sum\u0100", "\u212a") == (1, 0, 0, 1, 0, 0, 0)


_FRAGMENTS = sorted({w for words in ref.INDICATOR_WORDS + ref.FRAMEWORK_WORDS for w in words}) + [
    " ", "\n", "_", ".", "A", "Z", "\u0130", "\u212a", "\u0173", "\xc4", "\u20ac", "\U0001f600", "\U00010073",
]
_texts = st.lists(
    st.one_of(
        st.sampled_from(_FRAGMENTS),
        st.sampled_from(_FRAGMENTS).map(str.upper),
        st.text(max_size=3),
    ),
    max_size=30,
).map("".join)


@settings(max_examples=300, deadline=None)
@given(code=_texts, name=st.one_of(st.none(), _texts))
def test_text_scorers_match_reference(code, name):
    assert sv.score_indicators(code, name) == ref.score_indicators(code, name)
    assert sv.score_framework_patterns(code) == ref.score_framework_patterns(code)
    for framework in ("numpy", "pandas", "sklearn"):
        assert sv.quick_framework_score(code, framework) == ref.quick_framework_score(code, framework)


@pytest.mark.parametrize(
    "scores, expected",
    [
        ((15, 10, 11, 36, 13), (1.0, 1.0, 1.0, 1.0, 1.0)),
        ((-3, 0, 5, 72, 26), (0.0, 0.0, 5 / 11.0, 1.0, 1.0)),
        ((3, 5, 1, 9, 2), (3 / 15.0, 5 / 10.0, 1 / 11.0, 9 / 36.0, 2 / 13.0)),
        ((2**31 - 1, -(2**31), 0, 0, 0), (1.0, 0.0, 0.0, 0.0, 0.0)),
    ],
)
def test_normalize_scores(scores, expected):
    result = sv.normalize_scores(*scores)
    assert all(type(x) is float for x in result)
    assert result == expected
