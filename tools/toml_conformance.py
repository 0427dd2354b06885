#!/usr/bin/env python3
"""Conformance runner for the TOML 1.1 decoder (tools/toml_decoder.cpp) on the cases of the public
toml-test suite (github.com/toml-lang/toml-test, MIT): the folder that holds its valid/ and
invalid/ cases and the list files-toml-1.1.0, which is tests/ in a checkout of the suite.

Decoder: reads TOML on stdin; on success prints tagged JSON on stdout, exit 0;
on invalid TOML exits non-zero (toml-test expects 1).
Usage: toml_conformance.py --decoder './dec' --suite DIR [--list files-toml-1.1.0]
              [--fail-file OUT] [--timeout S] [-j N]
Ends with the line "N passed, M failed"; exits 0 only when every case passed.
"""
import argparse, concurrent.futures as cf, datetime as dt, json, math, os, re, shlex, subprocess, sys

def norm_dt(kind, s):
    s = s.replace(" ", "T").replace("t", "T").replace("z", "Z")
    m = re.fullmatch(r"(?:(\d{4})-(\d{2})-(\d{2}))?T?(?:(\d{2}):(\d{2})(?::(\d{2}))?(?:\.(\d+))?)?(Z|[+-]\d{2}:\d{2})?", s)
    if not m:
        raise ValueError(s)
    y, mo, d, h, mi, se, frac, off = m.groups()
    ns = int((frac or "0")[:9].ljust(9, "0"))
    if kind == "date-local":
        return (int(y), int(mo), int(d))
    if kind == "time-local":
        return (int(h), int(mi), int(se or 0), ns)
    base = dt.datetime(int(y), int(mo), int(d), int(h), int(mi), int(se or 0))
    if kind == "datetime":
        if off is None:
            raise ValueError("missing offset: " + s)
        if off != "Z":
            sign = 1 if off[0] == "+" else -1
            base -= sign * dt.timedelta(hours=int(off[1:3]), minutes=int(off[4:6]))
    elif off is not None:
        raise ValueError("unexpected offset: " + s)
    return (base, ns)

def is_val(o):
    return isinstance(o, dict) and set(o) == {"type", "value"}

def cmp(want, have, key=""):
    """Return None if equal, else a short reason."""
    if is_val(want):
        if not is_val(have):
            return f"{key!r}: expected value, got {type(have).__name__}"
        wt, ht, wv, hv = want["type"], have["type"], want["value"], have["value"]
        if wt != ht:
            return f"{key!r}: type {wt} != {ht}"
        try:
            if wt == "float":
                if "nan" in wv.lower() or "nan" in hv.lower():
                    ok = wv.lower().lstrip("+-") == hv.lower().lstrip("+-")
                else:
                    ok = float(wv) == float(hv)
            elif wt in ("datetime", "datetime-local", "date-local", "time-local"):
                ok = norm_dt(wt, wv) == norm_dt(wt, hv)
            elif wt == "bool":
                ok = wv.lower() == hv.lower()
            else:
                ok = wv == hv
        except ValueError as e:
            return f"{key!r}: unparsable value {hv!r} ({e})"
        return None if ok else f"{key!r}: value {wv!r} != {hv!r}"
    if isinstance(want, dict):
        if not isinstance(have, dict) or is_val(have):
            return f"{key!r}: expected table"
        if set(want) != set(have):
            return f"{key!r}: keys differ: missing {sorted(set(want)-set(have))} extra {sorted(set(have)-set(want))}"
        for k in want:
            r = cmp(want[k], have[k], f"{key}.{k}" if key else k)
            if r:
                return r
        return None
    if isinstance(want, list):
        if not isinstance(have, list):
            return f"{key!r}: expected array"
        if len(want) != len(have):
            return f"{key!r}: array length {len(want)} != {len(have)}"
        for i, (w, h) in enumerate(zip(want, have)):
            r = cmp(w, h, f"{key}[{i}]")
            if r:
                return r
        return None
    return f"{key!r}: bad expectation"

def run_case(decoder, suite, case, timeout):
    path = os.path.join(suite, case)
    with open(path, "rb") as f:
        data = f.read()
    try:
        p = subprocess.run(decoder, input=data, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return case, "timeout"
    err = p.stderr.decode("utf-8", "replace").strip().splitlines()
    err = err[0] if err else ""
    if case.startswith("invalid/"):
        return case, (f"accepted (exit {p.returncode})" if p.returncode == 0 else None)
    if p.returncode != 0:
        return case, f"rejected: {err}"
    try:
        have = json.loads(p.stdout)
    except ValueError as e:
        return case, f"bad JSON output: {e}"
    with open(path[:-5] + ".json", encoding="utf-8") as f:
        want = json.load(f)
    return case, cmp(want, have)

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--decoder", required=True, help="command line (shell-split)")
    ap.add_argument("--suite", required=True, help="the folder of the cases and their list")
    ap.add_argument("--list", default="files-toml-1.1.0", help="list file (relative to suite or absolute)")
    ap.add_argument("--fail-file", help="write 'case<TAB>reason' lines here")
    ap.add_argument("--timeout", type=float, default=5)
    ap.add_argument("-j", type=int, default=os.cpu_count())
    a = ap.parse_args()
    lst = a.list if os.path.isabs(a.list) or os.path.exists(a.list) else os.path.join(a.suite, a.list)
    cases = [l.strip() for l in open(lst) if l.strip().endswith(".toml")]
    dec = shlex.split(a.decoder)
    with cf.ThreadPoolExecutor(a.j) as ex:
        res = sorted(ex.map(lambda c: run_case(dec, a.suite, c, a.timeout), cases))
    fails = [(c, r) for c, r in res if r]
    for kind in ("valid", "invalid"):
        n = sum(c.startswith(kind + "/") for c, _ in res)
        f = sum(c.startswith(kind + "/") for c, _ in fails)
        print(f"{kind:8s} {n - f:4d}/{n:4d} passed")
    if a.fail_file:
        with open(a.fail_file, "w") as f:
            f.writelines(f"{c}\t{r}\n" for c, r in fails)
    else:
        for c, r in fails:
            print(f"FAIL {c}: {r}")
    print(f"{len(res) - len(fails)} passed, {len(fails)} failed")
    sys.exit(1 if fails else 0)

if __name__ == "__main__":
    main()
