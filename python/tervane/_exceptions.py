"""Exception classes raised by the extension module.

The extension imports these by name on first use; each is called with the message as
its single argument, so ``str(exc)`` is the message.
"""


class TervaneError(Exception):
    """A failure reported by tervane's core."""


class InvalidDataError(TervaneError, ValueError):
    """Data values that break a rule (non-finite values, negative weights, bad groups, ...)."""


class IncompatibleModelError(TervaneError, ValueError):
    """A model that cannot serve the request (wrong number of outputs, unsupported slice, ...)."""


class ModelFormatError(TervaneError, ValueError):
    """Model bytes or a model document that cannot be read."""
