"""devkit/lint --deps: the includes of src/ against the module table (src/modules.txt).

The check passes on the tree as it is, and each kind of breach, made in a copy of src/, fails
it with the line that names the file, the include and what the module may use."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
LINT = REPO / "devkit" / "lint"


def run_deps(src):
    env = dict(os.environ, LINT_SRC_DIR=str(src))
    return subprocess.run(["bash", str(LINT), "--deps"], env=env, capture_output=True, text=True,
                          timeout=60)


def insert_line(path, line_no, text):
    lines = path.read_text().splitlines(keepends=True)
    lines.insert(line_no - 1, text + "\n")
    path.write_text("".join(lines))


def test_tree_keeps_the_table():
    r = run_deps(REPO / "src")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


# (file of src/, include put at line 2, the line the check prints)
BREACHES = [
    # the front end's header from below it: the cycle this check exists for
    ("transfer/fetch.cpp", '#include "app/update.h"',
     "src/transfer/fetch.cpp:2: transfer includes app/update.h: "
     "transfer may use signature request package runtime"),
    ("runtime/log.cpp", '#include "package/package.h"',
     "src/runtime/log.cpp:2: runtime includes package/package.h: "
     "runtime may use no other module"),
    # within one tier the edges have a direction too
    ("flash/layout.cpp", '#include "bootenv/bootenv.h"',
     "src/flash/layout.cpp:2: flash includes bootenv/bootenv.h: "
     "flash may use transfer signature version request package runtime"),
    ("install/plan.h", '#include "orchestration/orchestration.h"',
     "src/install/plan.h:2: install includes orchestration/orchestration.h: "
     "install may use request flash oem transfer signature version package runtime"),
    # the request record sits below the transports: neither the front end nor flash is in reach
    ("request/request.cpp", '#include "app/update.h"',
     "src/request/request.cpp:2: request includes app/update.h: request may use package runtime"),
    ("request/request.h", '#include "flash/flash.h"',
     "src/request/request.h:2: request includes flash/flash.h: request may use package runtime"),
    ("oem/custom.cpp", '#include "widgets/widget.h"',
     "src/oem/custom.cpp:2: oem includes widgets/widget.h: widgets is not a module"),
]


@pytest.mark.parametrize("rel,include,expected", BREACHES, ids=[b[0] for b in BREACHES])
def test_upward_include_fails(tmp_path, rel, include, expected):
    src = tmp_path / "src"
    shutil.copytree(REPO / "src", src)
    insert_line(src / rel, 2, include)
    r = run_deps(src)
    assert r.returncode == 1
    assert r.stdout.splitlines() == [expected]
    assert r.stderr == f"lint: includes that break the module table ({src}/modules.txt)\n"


def test_table_names_only_modules_above(tmp_path):
    src = tmp_path / "src"
    shutil.copytree(REPO / "src", src)
    table = src / "modules.txt"
    text = table.read_text().replace("\npackage       runtime\n", "\npackage       version runtime\n")
    table.write_text(text)
    r = run_deps(src)
    assert r.returncode == 1
    assert r.stdout.splitlines() == [
        f"lint: {table}: package uses version, which is not a module listed above it"]


# Commands run above the runtime go through CMD_Ops(): (file of src/, line put at line 2, the
# line the check prints or None where the line must pass)
COMMANDS = [
    ("transfer/fetch.cpp", '    (void)FUNC_RunShell("rm -f /tmp/x");',
     "src/transfer/fetch.cpp:2: FUNC_RunShell runs a command outside CMD_Ops()"),
    ("oem/custom.cpp", 'static int k = std::system("ls");',
     "src/oem/custom.cpp:2: system runs a command outside CMD_Ops()"),
    ("main.cpp", 'static FILE *f = popen ("ls", "r");',
     "src/main.cpp:2: popen runs a command outside CMD_Ops()"),
    # what is not a call: a comment, a string literal, a longer name
    ("install/plan.cpp", '// as FUNC_RunShell(pszCmd) would; popen(', None),
    ("install/plan.cpp", 'static const char *k = "system(x)";', None),
    ("install/plan.cpp", 'int UPDATE_filesystem(int i);', None),
    # the runtime is the seam's own side
    ("runtime/cmd.cpp", 'static int k = system("ls");', None),
]


@pytest.mark.parametrize("rel,line,expected", COMMANDS,
                         ids=[f"{c[0]}:{c[1][:24]}" for c in COMMANDS])
def test_command_outside_the_seam(tmp_path, rel, line, expected):
    src = tmp_path / "src"
    shutil.copytree(REPO / "src", src)
    insert_line(src / rel, 2, line)
    r = run_deps(src)
    if expected is None:
        assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    else:
        assert r.returncode == 1
        assert r.stdout.splitlines() == [expected]
        assert r.stderr == "lint: commands run outside the seam CMD_Ops() (runtime/cmd.h)\n"
