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
print("vok-bench JSON, filter and option errors as documented")
