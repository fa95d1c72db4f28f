"""Checked numbers in key=value text, as the stepped-sine plan, the trace and plan.txt
write them: tokens split by blanks, each key=value; a number taken only where it is
one, finite, and within its range."""

import math


class KeyValueError(Exception):
    """A field that is missing, or not a number in its range: what is wrong with it."""


def fields(line):
    """The key=value tokens of a line as a dict (tokens without '=' are passed over)."""
    found = {}
    for token in line.split():
        key, equals, value = token.partition("=")
        if equals:
            found[key] = value
    return found


def number(found, key, low, high, whole=False, default=None):
    """The field's number: a whole number (decimal) where whole, else a finite float,
    within low .. high; KeyValueError saying why not (default: the text where the
    field is missing, None: missing is an error)."""
    text = found.get(key, default)
    if text is None:
        raise KeyValueError(f"no {key}=")
    try:
        value = int(text, 10) if whole else float(text)
    except ValueError:
        raise KeyValueError(f"{key}={text[:40]} is not {'a whole number' if whole else 'a number'}") from None
    if not whole and not math.isfinite(value):
        raise KeyValueError(f"{key}={text[:40]} is not a finite number")
    if not low <= value <= high:
        raise KeyValueError(f"{key}={text[:40]} lies outside {low:g} .. {high:g}")
    return value
