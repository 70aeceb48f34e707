"""scripts/fuzz.sh on a machine without clang: it finds a clang in the package lists,
installs it, builds the targets and runs them. The package tools, the compiler and the
build are stand-ins here, in a copy of the scripts, so nothing is installed or built."""

import os
import shutil
import stat
import subprocess
import textwrap

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# apt-cache writes its version table line by line, as the real one does: a reader
# that stops at the first match leaves it writing into a closed pipe.
TOOLS = {
    "apt-cache": """
        echo "$2:"
        echo "  Installed: (none)"
        case "$2" in clang-19) echo "  Candidate: 1:19.1.7-3~deb12u1" ;; *) echo "  Candidate: (none)" ;; esac
        for i in $(seq 1 20000); do echo "     500 http://deb.example/debian bookworm/main amd64 Packages $i"; done
    """,
    "apt-get": """
        echo "apt-get $*" >> "$FAKE_LOG"
        if [ "$1" = install ]; then
            touch "$FAKE_BIN/.installed"
            printf '#!/bin/sh\\nexit 0\\n' > "$FAKE_BIN/clang++-19"
            chmod +x "$FAKE_BIN/clang++-19"
        fi
    """,
    "dpkg": """
        [ -e "$FAKE_BIN/.installed" ]
    """,
    # The build makes each asked-for target a program that reports a short run.
    "cmake": """
        if [ "$1" = --build ]; then
            shift 2
            while [ "$#" -gt 0 ]; do
                case "$1" in
                    fuzz_*) printf '#!/bin/sh\\necho "stat::number_of_executed_units: 7"\\n' > "build-fuzz/$1"
                            chmod +x "build-fuzz/$1" ;;
                esac
                shift
            done
        else
            mkdir -p build-fuzz
        fi
    """,
}


def make_tool(directory, name, body):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + textwrap.dedent(body))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def test_the_fuzz_script_installs_a_clang_builds_and_runs_a_target(tmp_path):
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    for name in ("fuzz.sh", "env.sh"):
        shutil.copy(os.path.join(CHECKOUT, "scripts", name), tree / "scripts" / name)
    (tree / "tests" / "fuzz" / "targets").mkdir(parents=True)
    (tree / "tests" / "fuzz" / "targets" / "sample_fuzz.cpp").write_text("")
    fake_bin = tmp_path / "bin"
    fake_bin.mkdir()
    for name, body in TOOLS.items():
        make_tool(fake_bin, name, body)
    env = dict(os.environ)
    env["PATH"] = f"{fake_bin}{os.pathsep}{env['PATH']}"
    env["FAKE_BIN"] = str(fake_bin)
    env["FAKE_LOG"] = str(tmp_path / "apt.log")
    proc = subprocess.run(
        ["bash", str(tree / "scripts" / "fuzz.sh"), "-t", "1", "sample"],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.splitlines()[0] == "clang 19"
    assert "sample: 1s, 7 execs, log build-fuzz/logs/sample.log" in proc.stdout
    installs = [line for line in (tmp_path / "apt.log").read_text().splitlines() if " install " in line]
    assert installs == ["apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev llvm-19"]
