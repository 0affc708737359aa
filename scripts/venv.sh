# Sourced by ./scripts/test and ./scripts/quickstart, from the repository root: makes sure .venv
# exists with kavex[all,dev,docs] installed as pyproject.toml has it now. Sets $venv.

pick_python() {
    local candidate found
    for candidate in python3.14 python3.13 python3.12 python3.11 python3; do
        # pyenv shims name versions that are installed but not selected: look behind them too.
        for found in "$(command -v "$candidate" 2>/dev/null)" \
            ${PYENV_ROOT:-$HOME/.pyenv}/versions/*/bin/"$candidate"; do
            if [ -x "$found" ] &&
                "$found" -c 'import sys; sys.exit(sys.version_info < (3, 11))' 2>/dev/null; then
                echo "$found"
                return 0
            fi
        done
    done
    echo "No Python 3.11 or newer found; install one (python3.13 is the target)." >&2
    return 1
}

# One road at a time makes and fills .venv: a second one (./scripts/test and ./scripts/quickstart
# started together) would upgrade pip under the first. The lock is flock(2) on descriptor 9,
# taken by Python (macOS has no flock command) and held by the open file until it is closed.
hold_venv_lock() {
    local python="$1"
    exec 9>>.venv.lock
    if ! "$python" -c 'import fcntl; fcntl.flock(9, fcntl.LOCK_EX | fcntl.LOCK_NB)' 2>/dev/null; then
        echo "== waiting for another ./scripts/test or ./scripts/quickstart to finish with $venv"
        # Ctrl-C during the wait ends it with the interrupted status, without a traceback.
        "$python" -c 'import fcntl, sys
try:
    fcntl.flock(9, fcntl.LOCK_EX)
except KeyboardInterrupt:
    sys.exit(130)'
    fi
}

ensure_venv() {
    venv=.venv
    local stamp="$venv/.kavex-installed"
    local wanted python log
    wanted="$(sha256sum <pyproject.toml | cut -d' ' -f1)"
    python="$(pick_python)"
    hold_venv_lock "$python"
    if [ ! -x "$venv/bin/python" ]; then
        echo "== creating $venv with $python"
        "$python" -m venv "$venv"
    fi
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
        echo "== installing kavex[all,dev,docs] (a couple of minutes the first time)"
        log="$venv/install.log"
        # pip byte-compiles what it installs one file after another, more than half of its
        # time: it installs without, and the files are compiled over every core afterwards
        # (the same files, each as pip would; one that does not compile is left, as pip does).
        if ! { "$venv/bin/python" -m pip install --no-compile --upgrade pip &&
            "$venv/bin/python" -m pip install --no-compile -e '.[all,dev,docs]' &&
            { "$venv/bin/python" -m compileall -q -j 0 \
                "$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')" ||
                true; }; } >"$log" 2>&1; then
            tail -n 40 "$log" >&2
            echo "Installing the environment failed; the whole log is in $log." >&2
            exit 1
        fi
        echo "$wanted" >"$stamp"
    fi
    exec 9>&- # which lets the lock go: the programs started next do not hold it
}
