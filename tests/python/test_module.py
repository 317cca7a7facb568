"""Start-up of the extension module: import, exec step, forks after the import."""
import importlib.util
import subprocess
import sys
import textwrap

import pytest

import tervane
import tervane._tervane as _tv
from tervane import _exceptions


def run_python(code: str) -> str:
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_module_identity_and_namespace():
    assert _tv.__name__ == "tervane._tervane"
    assert _tv.__doc__ == ""
    assert not hasattr(_tv, "after_fork")
    own = [n for n in vars(_tv) if not n.startswith("__")]
    # Every public attribute is one of the registered names, in registration order.
    registered = ["DMatrix", "Params", "Booster", "CompactModel", "Distributions", "GpuModel",
                  "SplitConformal", "ConformalizedQuantile", "OnlineModel", "OnlineParams",
                  "BoulevardInference", "honest_refit", "TermShape", "EbmInference",
                  "shape_functions", "DiffusionParams", "DiffusionModel", "ForestParams",
                  "ForestModel", "OrderedTargetEncoder", "FittedTargetEncoder", "train",
                  "train_with_budget", "cv", "cv_refit", "k_fold", "forward_chaining",
                  "purged_forward", "samples_mean", "samples_quantiles", "samples_crps"]
    assert own == [n for n in registered if n in own]


def test_second_exec_of_the_module():
    spec = importlib.util.find_spec("tervane._tervane")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not _tv
    for name in vars(_tv):
        if name.startswith("__"):
            continue
        ours, theirs = getattr(_tv, name), getattr(again, name)
        if isinstance(ours, type):
            assert theirs is ours  # classes are made once per process
        else:
            assert theirs.__self__ is again and theirs.__name__ == ours.__name__  # functions bind to their module


def test_import_starts_no_thread():
    out = run_python("""
        import os
        before = len(os.listdir('/proc/self/task'))
        import tervane._tervane
        print(before, len(os.listdir('/proc/self/task')))
    """)
    before, after = map(int, out.split())
    assert after == before


def test_import_without_register_at_fork():
    out = run_python("""
        import os
        del os.register_at_fork
        import tervane._tervane
        print('ok')
    """)
    assert out == "ok"


def test_fork_hook_is_registered():
    out = run_python("""
        import os
        seen = []
        real = os.register_at_fork
        os.register_at_fork = lambda **kw: (seen.append(kw), real(**kw))
        import tervane._tervane as tv
        hook = seen[0]["after_in_child"]
        print(len(seen), sorted(seen[0]), hook.__name__, hook.__self__ is tv, hook() is None)
    """)
    assert out == "1 ['after_in_child'] after_fork True True"


def test_forked_child_exits_normally():
    # The fork count started at import runs in the child; the child must survive it.
    out = run_python("""
        import os
        import tervane._tervane
        pid = os.fork()
        if pid == 0:
            os._exit(7)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """)
    assert out == "7"


@pytest.mark.parametrize("cls", [_exceptions.InvalidDataError, _exceptions.IncompatibleModelError,
                                 _exceptions.ModelFormatError])
def test_exception_classes(cls):
    assert issubclass(cls, tervane.TervaneError)
    assert str(cls("invalid weights: weights must be finite")) == "invalid weights: weights must be finite"
    assert getattr(tervane, cls.__name__) is cls
