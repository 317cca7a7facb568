"""Every Python example of the README runs as written, each on its own in a fresh interpreter."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.MULTILINE | re.DOTALL)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """All blocks started at once, so the module takes as long as its slowest block."""
    assert BLOCKS, f"no python blocks found in {README}"
    environ = dict(os.environ, TERVANE_NUM_THREADS="2")
    started = []
    for i, code in enumerate(BLOCKS):
        cwd = tmp_path_factory.mktemp(f"readme{i}")
        started.append(subprocess.Popen([sys.executable, "-c", code], cwd=cwd, env=environ, text=True,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE))
    yield started
    for p in started:
        if p.poll() is None:
            p.kill()
            p.communicate()


@pytest.mark.parametrize("index", range(len(BLOCKS)))
def test_block_runs(runs, index):
    out, err = runs[index].communicate(timeout=120)
    assert runs[index].returncode == 0, f"README python block {index}:\n{BLOCKS[index]}\n{out}{err}"
