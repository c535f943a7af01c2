#!/usr/bin/env python3
"""The sum of what each whole-program case's waits allow, in seconds, read
from the scripts' code: every wait at its full time (its timeout, or its
default), a wait in a loop of known length as often as the loop runs, the
waits of a called helper added in. The cases' ctest limits
(CMakeLists.txt) come from these sums.

Usage: wait_sums.py
"""
import ast
import os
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
for (mod, name), fn in sorted(funcs.items()):
    if name.startswith("case_") or name in ("run_fatal", "run_unreadable", "run_license", "main_run"):
        print("%-26s %-36s %6d" % (mod, name, cost(mod, name)))
