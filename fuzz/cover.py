#!/usr/bin/env python3
"""Shrinks a harness's saved corpus to a few dozen inputs: a greedy cover of the edges that
libFuzzer's merge control file lists for every candidate input.

  fuzz/cover.py <harness binary> <corpus dir> <extra dirs...> [--max N]

Inputs with a name of their own (not a 40-digit hash) were kept for a reason and stay."""
import hashlib, os, re, shutil, subprocess, sys, tempfile

def main():
    args = sys.argv[1:]
    limit = 40
    if "--max" in args:
        i = args.index("--max"); limit = int(args[i + 1]); del args[i:i + 2]
    binary, corpus, extra = args[0], args[1], args[2:]
    with tempfile.TemporaryDirectory() as tmp:
        control = os.path.join(tmp, "control")
        out = os.path.join(tmp, "out"); os.mkdir(out)
        subprocess.run([binary, "-merge=1", "-merge_control_file=" + control, out, corpus] + extra,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lines = open(control, errors="replace").read().split("\n")
        count = int(lines[0]); files = lines[2:2 + count]
        cover = {}
        for line in lines[2 + count:]:
            if line.startswith("COV "):
                parts = line.split()
                cover[int(parts[1])] = set(parts[2:])
        named = [i for i, f in enumerate(files) if f.startswith(corpus) and
                 not re.fullmatch(r"[0-9a-f]{40}", os.path.basename(f))]
        chosen, covered = list(named), set()
        for i in named: covered |= cover.get(i, set())
        while len(chosen) < limit:
            best = max(cover, key=lambda i: (len(cover[i] - covered), -os.path.getsize(files[i])),
                       default=None)
            if best is None or not cover[best] - covered: break
            chosen.append(best); covered |= cover[best]
        data = {}
        for i in chosen:
            name = os.path.basename(files[i])
            data[name] = open(files[i], "rb").read()
        for f in os.listdir(corpus): os.remove(os.path.join(corpus, f))
        for name, blob in data.items():
            if re.fullmatch(r"[0-9a-f]{40}", name): name = hashlib.sha1(blob).hexdigest()
            open(os.path.join(corpus, name), "wb").write(blob)
        total = len(set().union(*cover.values())) if cover else 0
        print(f"{os.path.basename(corpus)}: {len(data)} inputs cover {len(covered)} of {total} edges")

main()
