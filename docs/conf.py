"""Sphinx configuration of korvane's documentation, built by `bash .ci/docs` into build/docs/html/.

The API reference documents the installed package (autodoc imports the built modules, never src/), so the build runs
in an environment where korvane is installed; .ci/docs makes one.
"""
import importlib.metadata
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

project = "korvane"
author = "the korvane developers"
copyright = "the korvane developers"
release = importlib.metadata.version("korvane")
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinx.ext.doctest",
    "korvane_stubs",
    "korvane_bench",
]

# Every reference must resolve: a renamed function or a broken link fails the build (.ci/docs runs with -W -n).
nitpicky = True
exclude_patterns = ["_build"]
templates_path = []

# The reference shows what the modules carry: their signatures, annotations and docstrings, members in the order
# each page lists them.
autodoc_default_options = {"member-order": "bysource", "undoc-members": True}
autodoc_typehints = "signature"
autodoc_class_signature = "mixed"
autodoc_inherit_docstrings = False
add_module_names = False
toc_object_entries_show_parents = "hide"  # the page's table of contents: insert(), not FastRedBlackTree.insert()
python_display_short_literal_types = True
# Docstrings use Google-style sections (Args:, Returns:).
napoleon_google_docstring = True
napoleon_numpy_docstring = False

# Doctests: every example of the pages runs; the package is imported as a user imports it.
trim_doctest_flags = True

html_theme = "furo"
html_title = f"korvane {release}"
html_static_path = ["_static"]
html_css_files = ["korvane.css"]
html_show_sourcelink = False
html_copy_source = False
html_last_updated_fmt = None
html_theme_options = {
    "source_repository": None,
    "navigation_with_keys": True,
    "top_of_page_buttons": [],
}
pygments_style = "friendly"
pygments_dark_style = "monokai"
