"""ostrel: gradient-boosted trees, forecasting and spatial statistics on a native engine."""

from . import _native
from ._native import *  # noqa: F401,F403

__all__ = list(getattr(_native, "__all__", []))
