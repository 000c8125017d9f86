# One-command set-up, build and test. `make test` is what CI runs.
PYTHON ?= python3
JOBS ?= 2
BUILD := build
CMAKE_COMMON := -G Ninja -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_PYTHON=OFF

# Everything the extension module is built from; a change re-installs it.
MODULE_INPUTS := $(shell find src python -type f -not -path '*/__pycache__/*') CMakeLists.txt pyproject.toml

.PHONY: test deps cpp-test sanitize-test python-test install clean

test: cpp-test sanitize-test python-test

deps:
	@bash scripts/setup.sh requirements-dev.txt requirements-dask.txt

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

install: deps $(BUILD)/.module-installed

$(BUILD)/.module-installed: $(MODULE_INPUTS)
	$(PYTHON) -m pip install -q --disable-pip-version-check --no-build-isolation .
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
	@bash scripts/setup.sh examples/requirements.txt
	$(PYTHON) examples/demo.py

# The benchmark package benchmarks/vantrel_bench; results and report in
# benchmarks/results/. Pass options through BENCH_ARGS, e.g.
# `make bench BENCH_ARGS=--quick` or `make bench BENCH_ARGS="--parts direct,default --update"`.
BENCH_ARGS ?=
bench: install
	@bash scripts/setup.sh benchmarks/requirements.txt
	PYTHONPATH=benchmarks$${PYTHONPATH:+:$$PYTHONPATH} $(PYTHON) -m vantrel_bench $(BENCH_ARGS)
