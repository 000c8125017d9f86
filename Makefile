# One-command set-up, build and test. `make test` is what CI runs.
#
# Python: everything is installed into one environment and nowhere else. That is
# the interpreter given as `make PYTHON=...`, else the active virtual environment
# ($VIRTUAL_ENV), else the project's own .venv, made on first use with
# `$(PYTHON3) -m venv`. The system's Python is never installed into, so an
# externally managed interpreter (PEP 668) and PIP_REQUIRE_VIRTUALENV=1 are fine.
PYTHON3 ?= python3
ifeq ($(origin PYTHON),command line)
VENV :=
else ifdef VIRTUAL_ENV
PYTHON := $(VIRTUAL_ENV)/bin/python
VENV :=
else
VENV := $(CURDIR)/.venv
PYTHON := $(VENV)/bin/python
endif
# The environment's own tools (cmake, ninja, ctest, pytest) come first.
ifneq ($(findstring /,$(PYTHON)),)
export PATH := $(abspath $(dir $(PYTHON))):$(PATH)
endif

JOBS ?= 2
BUILD := build
CMAKE_COMMON := -G Ninja -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_PYTHON=OFF

# Everything the extension module is built from; a change re-installs it.
MODULE_INPUTS := $(shell find src python -type f -not -path '*/__pycache__/*') CMakeLists.txt pyproject.toml

# The installed module's stamp belongs to one interpreter (its prefix and version):
# after a switch to another environment the module is installed there too. A new
# environment made in the same folder rewrites its pyvenv.cfg, which re-installs.
# Empty until the environment exists; `install` reads it again after set-up.
PY_KEY := $(shell $(PYTHON) -c 'import hashlib, sys; print(hashlib.sha1((sys.prefix + sys.version).encode()).hexdigest()[:12])' 2>/dev/null)
STAMP := $(BUILD)/.module-installed-$(PY_KEY)
PYVENV_CFG := $(wildcard $(dir $(PYTHON))../pyvenv.cfg)
SETUP := PYTHON="$(PYTHON)" VENV="$(VENV)" PYTHON3="$(PYTHON3)" bash scripts/setup.sh

.PHONY: test deps cpp-test sanitize-test python-test install module clean

test: cpp-test sanitize-test python-test

deps:
	@$(SETUP) requirements-dev.txt requirements-dask.txt

cpp-test: deps
	cmake -S . -B $(BUILD)/cpp $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/cpp -j$(JOBS)
	ctest --test-dir $(BUILD)/cpp --output-on-failure -j$(JOBS)

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
# any finding aborts the test binary and fails the run.
sanitize-test: deps
	cmake -S . -B $(BUILD)/sanitize $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_SANITIZE=ON
	cmake --build $(BUILD)/sanitize -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)/sanitize --output-on-failure -j$(JOBS)

# The stamp's name needs the environment that `deps` may have just made, so the
# module is installed by a second pass of make that reads it anew. A stamp whose
# module no longer imports (uninstalled by hand) is dropped.
install: deps
	@$(MAKE) --no-print-directory module

module:
	@$(PYTHON) -c 'import _vantrel_cpp, vantrel' 2>/dev/null || rm -f $(STAMP)
	@$(MAKE) --no-print-directory -s $(STAMP)

$(STAMP): $(MODULE_INPUTS) $(PYVENV_CFG)
	@echo "install: building and installing vantrel into $$($(PYTHON) -c 'import sys; print(sys.prefix)')"
	@$(PYTHON) -m pip install -q --disable-pip-version-check --no-build-isolation .
	@mkdir -p $(BUILD) && touch $@

python-test: install
	$(PYTHON) -m pytest tests/python -q

clean:
	rm -rf $(BUILD)

# The showcase: the default VantrelRegressor and VantrelClassifier on two bundled
# data sets next to LightGBM, XGBoost and scikit-learn, a table and one figure
# (build/demo/demo.png).
.PHONY: demo bench
demo: install
	@$(SETUP) examples/requirements.txt
	$(PYTHON) examples/demo.py

# The benchmark package benchmarks/vantrel_bench. A run writes its report, results
# and plots to build/bench/; only `--update` writes the committed
# benchmarks/results/. Pass options through BENCH_ARGS, e.g.
# `make bench BENCH_ARGS=--quick` or `make bench BENCH_ARGS="--parts quality,scaling --update"`.
BENCH_ARGS ?=
bench: install
	@$(SETUP) benchmarks/requirements.txt
	PYTHONPATH=benchmarks$${PYTHONPATH:+:$$PYTHONPATH} $(PYTHON) -m vantrel_bench $(BENCH_ARGS)
