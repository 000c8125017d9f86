"""Runs fit/predict cases sent as JSON lines on stdin and answers each with one
JSON line: the outcome, or the exception's type and message. A crash of this
process is what the fuzz test looks for, so it runs apart from pytest."""
import json
import sys
import warnings

import numpy as np

import _vantrel_cpp as vc
from vantrel import VantrelClassifier, VantrelRegressor


def run(case):
    X = np.asarray(case["X"], dtype=np.float64)
    y = np.asarray(case["y"], dtype=np.float64)
    classifier = case["kind"] == "classifier"
    if case["layer"] == "package":
        model = (VantrelClassifier if classifier else VantrelRegressor)(**case["params"])
        model.fit(X, y)
        pred = model.predict_proba(X) if classifier else model.predict(X)
    else:
        cfg = vc.VantrelConfig()
        for name, value in case["params"].items():
            setattr(cfg, name, value)
        model = (vc.CppVantrelClassifier if classifier else vc.CppVantrelRegressor)(cfg)
        model.fit(np.asfortranarray(X), y)
        pred = model.predict_proba(np.asfortranarray(X)) if classifier else model.predict(np.asfortranarray(X))
    return {"outcome": "ok", "finite": bool(np.all(np.isfinite(pred)))}


def main():
    warnings.simplefilter("ignore")
    for line in sys.stdin:
        case = json.loads(line)
        try:
            answer = run(case)
        except Exception as exc:  # every exception is reported, judged by the test
            answer = {"outcome": "error", "type": type(exc).__name__, "message": str(exc)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
