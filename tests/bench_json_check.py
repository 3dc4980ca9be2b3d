#!/usr/bin/env python3
"""vok-bench as a user scripts it: --json gives valid JSON on stdout alone,
--filter keeps exactly the rows whose printed name contains it, and an
unknown option is named in the error."""
import json
import subprocess
import sys

bench = sys.argv[1]


def run(args):
    return subprocess.run([bench] + args, capture_output=True, text=True, timeout=600)


want = "bf16/512x512 b1"
r = run(["--quick", "--reps", "1", "--threads", "1", "--shape", "512x512", "--batch", "1",
         "--filter", want, "--json"])
assert r.returncode == 0, r.stderr
doc = json.loads(r.stdout)  # nothing but the document on stdout
for key in ("version", "commit", "isa", "cpu", "options", "startup_probe", "rows"):
    assert key in doc, key
assert doc["options"]["filter"] == want
assert doc["rows"], "the filter matched no row"
for row in doc["rows"]:
    assert want in row["name"], row["name"]
    assert row["identical"] is True, row
    assert isinstance(row["above_limit"], bool)
    assert row["percent_of_roofline"] is not None
    assert row["ref_fma_per_ns_per_thread"] is None or row["ref_fma_per_ns_per_thread"] > 0, row

r = run(["--no-such-option"])
assert r.returncode != 0
assert "--no-such-option" in r.stderr, r.stderr
# Model options that cannot run together are refused before anything is
# measured, not after every other row has run.
for args in (["--model", "moe-20b", "--weights", "p12"], ["--model", "dense-8b", "--weights", "nonsense"],
             ["--weights", "p12"], ["--shape", "1048576x1048576"]):
    r = run(["--quick", "--filter", "no-such-row"] + args)
    assert r.returncode == 2, (args, r.returncode, r.stderr)
    assert "usage: vok-bench" in r.stderr, r.stderr
    assert "probes" not in r.stderr, (args, r.stderr)  # refused before the probes ran

# A plot that cannot be written still leaves the table on stdout, and the run
# fails; results that cannot be written to stdout fail it too.
one = ["--quick", "--reps", "1", "--threads", "1", "--shape", "512x512", "--batch", "1", "--filter", want]
r = run(one + ["--plot", "/nonexistent-dir/x.svg"])
assert r.returncode == 1, (r.returncode, r.stderr)
assert want in r.stdout, r.stdout
assert "cannot write /nonexistent-dir/x.svg" in r.stderr, r.stderr
with open("/dev/full", "w") as full:
    p = subprocess.run([bench] + one + ["--json"], stdout=full, stderr=subprocess.PIPE, text=True, timeout=600)
assert p.returncode == 1, (p.returncode, p.stderr)
assert "cannot write the results to standard output" in p.stderr, p.stderr

print("vok-bench JSON, filter and option errors as documented")
