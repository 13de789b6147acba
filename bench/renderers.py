"""The renderer settings the whole-program benchmarks measure under, shared
by the start-up and memory drivers.

"default" leaves GSK_RENDERER unset: the application then picks the
toolkit's software renderer on a machine without a GPU render node, while a
floor program keeps the toolkit's default (GL). The other settings force
GSK_RENDERER to the same renderer on both programs: the like-for-like rows.

Only the Python standard library is used.
"""

from __future__ import annotations

import argparse

RENDERERS = {"default": None, "gl": "gl", "cairo": "cairo"}


def renderer_env(base_env, renderer):
    """A copy of `base_env` with GSK_RENDERER as the setting wants it: removed
    for "default", forced otherwise. Works on a whole environment as well as
    on the extra variables a harness adds to one it builds itself."""
    env = dict(base_env)
    env.pop("GSK_RENDERER", None)
    if RENDERERS[renderer] is not None:
        env["GSK_RENDERER"] = RENDERERS[renderer]
    return env


def parse_renderers(text):
    """An argparse type for "--renderers default,gl,cairo": the known names in
    the given order, each once."""
    names = [name.strip() for name in text.split(",") if name.strip()]
    unknown = [name for name in names if name not in RENDERERS]
    if not names or unknown:
        raise argparse.ArgumentTypeError(
            f"choose from {', '.join(RENDERERS)} (comma-separated); not {', '.join(unknown) or 'nothing'}")
    return list(dict.fromkeys(names))


def renderer_title(renderer):
    """The heading of a setting's rows."""
    forced = RENDERERS[renderer]
    return "each program's own renderer" if forced is None else f"GSK_RENDERER={forced} on both"
