"""tervane: gradient-boosted decision trees with a C++20 core."""

from ._exceptions import (
    IncompatibleModelError,
    InvalidDataError,
    ModelFormatError,
    TervaneError,
)

__all__ = [
    "TervaneError",
    "InvalidDataError",
    "IncompatibleModelError",
    "ModelFormatError",
]
