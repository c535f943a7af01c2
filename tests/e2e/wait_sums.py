#!/usr/bin/env python3
"""The sum of what each whole-program case's waits allow, in seconds, read
from the scripts' code: every wait at its full time (its timeout, or its
default), a wait in a loop of known length as often as the loop runs, the
waits of a called helper added in. The cases' ctest limits
(E2E_LIMIT_<case> in CMakeLists.txt) come from these sums: the sum times 1.2
plus two minutes, up to whole minutes.

Usage: wait_sums.py                     each case's sum and the limit it makes
       wait_sums.py --check [--cmake F]  fails, naming each case, when a limit in
                                        CMakeLists.txt (or F) is not the one its
                                        waits make, or a case has none
"""
import argparse
import ast
import math
import os
import re
import sys
D = os.path.dirname(os.path.abspath(__file__))
files = [f for f in os.listdir(D) if f.startswith("run_e2e") and f.endswith(".py")]
funcs = {}   # name -> (FunctionDef, module consts, module)
consts = {}
for f in files:
    mod = f[:-3]
    tree = ast.parse(open(os.path.join(D, f)).read())
    c = {}
    for n in tree.body:
        if isinstance(n, ast.Assign) and len(n.targets) == 1 and isinstance(n.targets[0], ast.Name) and isinstance(n.value, ast.Constant):
            c[n.targets[0].id] = n.value.value
    consts[mod] = c
    for n in ast.walk(tree):
        if isinstance(n, ast.FunctionDef):
            funcs.setdefault((mod, n.name), n)
# defaults of the primitives: (positional index of timeout, default)
PRIM = {"wait_until": (2, 30), "wait_window": (1, 20), "find_texts": (2, 60), "find_text": (2, 60),
        "wait_box": (0, 20), "wait_exit": (0, 20), "window_gone": (1, 10), "file_complete": (2, 20),
        "screen_changes": (2, 10), "settled": (1, 10), "painted": (1, 10), "wait_for_text": (1, 60),
        "wait_for_picture_text": (1, 60), "wait": (0, 0)}
def val(node, mod):
    if isinstance(node, ast.Constant) and isinstance(node.value, (int, float)): return node.value
    if isinstance(node, ast.Name): return consts[mod].get(node.id) or consts["run_e2e"].get(node.id)
    if isinstance(node, ast.Attribute): return consts.get("run_e2e", {}).get(node.attr)
    if isinstance(node, ast.BoolOp):  # timeout or LIMIT
        for v in node.values:
            x = val(v, mod)
            if isinstance(x, (int, float)): return x
    if isinstance(node, ast.IfExp): return max(val(node.body, mod) or 0, val(node.orelse, mod) or 0)
    return None
memo = {}
def cost(mod, name, stack=()):
    key = (mod, name)
    if key in memo: return memo[key]
    if key in stack: return 0
    fn = funcs.get(key) or funcs.get(("run_e2e", name))
    if fn is None:
        for (m, n), f in funcs.items():
            if n == name: fn, key = f, (m, n); break
    if fn is None: return 0
    defaults = {}
    args = fn.args.args
    for a, dflt in zip(args[len(args) - len(fn.args.defaults):], fn.args.defaults):
        defaults[a.arg] = val(dflt, key[0])
    total = block(fn.body, key[0], stack + (key,), fn.name, defaults)
    memo[key] = total
    return total
def block(body, mod, stack, fname, defaults):
    t = 0
    for st in body:
        t += stmt(st, mod, stack, fname, defaults)
    return t
def stmt(st, mod, stack, fname, defaults):
    if isinstance(st, ast.For):
        n = 1
        if isinstance(st.iter, ast.Call) and getattr(st.iter.func, "id", "") == "range" and st.iter.args:
            n = val(st.iter.args[-1], mod) or 1
        elif isinstance(st.iter, (ast.List, ast.Tuple)): n = len(st.iter.elts)
        return n * block(st.body, mod, stack, fname, defaults) + block(st.orelse, mod, stack, fname, defaults)
    if isinstance(st, ast.While):
        return block(st.body, mod, stack, fname, defaults)
    if isinstance(st, ast.FunctionDef):
        return 0
    t = 0
    for n in ast.walk(st):
        if isinstance(n, ast.Call):
            t += call(n, mod, stack, fname, defaults)
    return t
def call(n, mod, stack, fname, defaults):
    f = n.func
    name = f.id if isinstance(f, ast.Name) else f.attr if isinstance(f, ast.Attribute) else None
    if name is None: return 0
    if name in PRIM:
        i, d = PRIM[name]
        tm = None
        for kw in n.keywords:
            if kw.arg in ("timeout", "timeout_s"): tm = kw.value
        if tm is None and len(n.args) > i: tm = n.args[i]
        if tm is None: return d
        v = val(tm, mod)
        if v is None and isinstance(tm, ast.Name): v = defaults.get(tm.id)
        return v if isinstance(v, (int, float)) else d
    if name == "sleep" and n.args:
        return val(n.args[0], mod) or 0
    return cost(mod, name, stack)


# Cases whose limit is not simply their sum's.
RUNS = {"drives_exit_during_digest": 6}  # its loop takes the run again: VELNO_E2E_REPEAT (3) + 3 times at most
CAP = {"road_slow": 3600}  # the road's waits allow about three hours, past CI's 90 minutes: cut to one hour


def fatal_names():
    """The fatal start-up cases: the keys of run_e2e's FATAL table."""
    tree = ast.parse(open(os.path.join(D, "run_e2e.py")).read())
    for n in tree.body:
        if isinstance(n, ast.Assign) and getattr(n.targets[0], "id", "") == "FATAL" and isinstance(n.value, ast.Dict):
            return [k.value for k in n.value.keys]
    return []


def cases():
    """Each case's name as its limit names it (E2E_LIMIT_<name>) -> (module, function)."""
    out = {}
    for (mod, name) in sorted(funcs):
        if name.startswith("case_"):
            out[name[len("case_"):]] = (mod, name)
    for n in fatal_names():
        out["fatal_" + n] = ("run_e2e", "run_fatal")
    out["unreadable"] = ("run_e2e", "run_unreadable")  # every unreadable_<place>_<how> case
    out["license"] = ("run_e2e", "run_license")  # every license_<how> case
    out["road_slow"] = ("run_e2e_road", "main_run")
    return out


def limit(case, total):
    made = math.ceil(round((total * RUNS.get(case, 1) * 1.2 + 120) / 60, 6)) * 60
    return min(made, CAP.get(case, made))


def cmake_limits(path):
    return {m.group(1): int(m.group(2))
            for m in re.finditer(r"^\s*set\(E2E_LIMIT_(\w+)\s+(\d+)\s*\)", open(path).read(), re.M)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--cmake", default=os.path.join(D, "CMakeLists.txt"))
    a = ap.parse_args()
    made = {case: (mod, fn, cost(mod, fn)) for case, (mod, fn) in cases().items()}
    if not a.check:
        for case, (mod, fn, total) in sorted(made.items(), key=lambda kv: kv[1]):
            print("%-26s %-36s %6d   E2E_LIMIT_%s %d" % (mod, fn, total, case, limit(case, total)))
        return 0
    given = cmake_limits(a.cmake)
    wrong = []
    for case, (mod, fn, total) in sorted(made.items()):
        want = limit(case, total)
        if case not in given:
            wrong.append("E2E_LIMIT_%s is missing: %s.%s's waits allow %d s, which makes %d" % (case, mod, fn, total, want))
        elif given[case] != want:
            wrong.append("E2E_LIMIT_%s is %d, but %s.%s's waits allow %d s, which makes %d"
                         % (case, given[case], mod, fn, total, want))
    for case in sorted(set(given) - set(made)):
        wrong.append("E2E_LIMIT_%s names no case of the scripts" % case)
    for w in wrong:
        print("FAIL: " + w)
    print("%d of %d limits in %s disagree with the waits" % (len(wrong), len(set(made) | set(given)), a.cmake)
          if wrong else "all %d limits in %s agree with the waits" % (len(made), a.cmake))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
