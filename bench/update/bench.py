#!/usr/bin/env python3
"""Drives bench/update/run: makes the releases, publishes them with the real publisher, and
times the real updater beside a pipeline of standard tools doing the same work."""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = {
    # name: (files, total bytes, label)
    "a": (2000, 50_000_000, "2,000 files / 50 MB"),
    "b": (20000, 200_000_000, "20,000 files / 200 MB"),
    "c": (100000, 200_000_000, "100,000 small files / 200 MB"),
    "t": (200, 2_000_000, "200 files / 2 MB (a trial)"),
}
WORDS = ("launcher core runtime update release manifest content store player game world block "
         "entity render texture sound model chunk server client network packet config option value "
         "true false null string number array object version build stamp hash digest folder file").split()


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def corpus(rng, size):
    """Text that compresses about as well as a game's data files do (3-4 x with LZMA)."""
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14)))
        line += " %d %0.4f\n" % (rng.randint(0, 1 << 20), rng.random())
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def make_release(folder, files, total, seed):
    """`files` files of realistic sizes (many small, one in a hundred large) adding up to
    about `total` bytes, in folders of 200."""
    rng = random.Random(seed)
    text = corpus(rng, 8 << 20)
    large = max(1, files // 100)
    weights = [rng.lognormvariate(0, 1.0) * (60 if i < large else 1) for i in range(files)]
    scale = total / sum(weights)
    for i in range(files):
        size = max(16, int(weights[i] * scale))
        size = min(size, len(text) - 1)
        start = rng.randrange(0, len(text) - size)
        sub = os.path.join(folder, "d%03d" % (i // 200))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "f%06d.dat" % i), "wb") as f:
            f.write(b"%d\n" % i)
            f.write(text[start:start + size])


def change_some(source, changed, fraction, seed):
    """A copy of `source` (hard links) in which `fraction` of the files have new content."""
    subprocess.run(["cp", "-al", source, changed], check=True)
    rng = random.Random(seed)
    names = sorted(os.path.join(d, f) for d, _, fs in os.walk(changed) for f in fs)
    picked = rng.sample(names, max(1, int(len(names) * fraction)))
    for name in picked:
        with open(name, "rb") as f:
            data = f.read()
        os.unlink(name)  # never through the link into the original
        with open(name, "wb") as f:
            f.write(b"changed %d\n" % rng.randint(0, 1 << 30))
            f.write(data)
    return picked


class Bench:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.work = args.work
        self.www = os.path.join(args.work, "www")
        self.manifest_url = args.manifest_url
        host = self.manifest_url.split("//", 1)[1].split("/", 1)
        self.base_url = self.manifest_url.split("//", 1)[0] + "//" + host[0] + "/"
        self.product_path = host[1]
        self.publisher = os.path.join(self.build, "tools/publisher/zorvane-publish")
        self.updater = os.path.join(self.build, "bin/zorvane-updater")
        self.runs = args.runs
        self.cpus = os.cpu_count() or 2
        self.manifests = {}

    # --- publishing -------------------------------------------------------------------
    def publish_release(self, source):
        out = subprocess.run([self.publisher, "release", "--source", source, "--out", self.www,
                              "--base-url", self.base_url, "--formats", "lzma"],
                             check=True, capture_output=True, text=True).stdout
        return json.loads(out)["path"]

    def publish_product(self, component, version, manifest):
        subprocess.run([self.publisher, "product", "--out", self.www, "--base-url", self.base_url,
                        "--product", self.product_path, "--component", component, "--version", version,
                        "--release-manifest", manifest,
                        # Signed as the default build verifies, with the development key.
                        "--signing-key", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../demo/dev-signing.key")],
                       check=True, capture_output=True)

    def reset_product(self):
        product = os.path.join(self.www, self.product_path)
        if os.path.exists(product):
            os.unlink(product)

    def warm(self, manifest_path, paths):
        """Reads what a scenario fetches into the page cache before each side runs: the kernel
        may have dropped those pages since they were written, and whichever side ran first
        would wait for the disk under nginx while the other found them in memory."""
        if manifest_path not in self.manifests:
            with open(os.path.join(self.www, manifest_path)) as f:
                self.manifests[manifest_path] = json.load(f)
        manifest = self.manifests[manifest_path]
        names = [os.path.join(self.www, manifest_path), os.path.join(self.www, self.product_path)]
        for p in paths:
            url = manifest["files"][p]["downloads"]["lzma"]["url"]
            names.append(os.path.join(self.www, url.split("//", 1)[1].split("/", 1)[1]))
        for name in names:
            with open(name, "rb") as f:
                while f.read(1 << 20):
                    pass
        # Neither side pays for writing back what the other wrote (the updater syncs its
        # folder's filesystem before it records a version).
        os.sync()

    # --- the project's side -----------------------------------------------------------
    def env(self, home):
        env = dict(os.environ)
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"))
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def run_updater(self, home, extra=(), pin=None):
        command = [self.updater, *extra]
        if pin:
            command = ["taskset", "-c", pin, *command]
        return timed(command, self.env(home))

    # --- the standard tools' side -----------------------------------------------------
    def baseline_install(self, manifest_path, paths, target, pin=None):
        """curl --parallel of the needed objects, xz -dc of each, sha1sum -c, mv into place."""
        with open(os.path.join(self.www, manifest_path)) as f:
            manifest = json.load(f)
        stage = os.path.join(self.work, "baseline-stage")
        shutil.rmtree(stage, ignore_errors=True)
        os.makedirs(os.path.join(stage, "dl"))
        curl_config, decode, sums, folders = [], [], [], set()
        for p in paths:
            entry = manifest["files"][p]
            lz = entry["downloads"]["lzma"]
            sha = entry["downloads"]["raw"]["sha1"]
            curl_config.append('url = "%s"\noutput = "%s/dl/%s"\n' % (lz["url"], stage, sha))
            decode.append("%s/dl/%s %s/tree/%s\n" % (stage, sha, stage, p))
            sums.append("%s  %s/tree/%s\n" % (sha, stage, p))
            folders.add(os.path.dirname(p))
        write(os.path.join(stage, "curl.cfg"), "".join(curl_config))
        shards = self.cpus if not pin else len(pin.split(","))
        script = os.path.join(stage, "install.sh")
        write(script, BASELINE_SCRIPT)
        for i in range(shards):
            write(os.path.join(stage, "decode.%d" % i), "".join(decode[i::shards]))
            write(os.path.join(stage, "sums.%d" % i), "".join(sums[i::shards]))
        write(os.path.join(stage, "folders"), "".join(f + "\n" for f in sorted(folders)))
        command = ["bash", script, stage, target, str(shards)]
        if pin:
            command = ["taskset", "-c", pin, *command]
        return timed(command, dict(os.environ))

    def baseline_verify(self, manifest_path, target):
        """What a repair does, with the standard tools: fetch the product and release
        manifests, read the release's digests out of it, and check every file against them
        with sha1sum -c on every core."""
        stage = os.path.join(self.work, "baseline-stage")
        shutil.rmtree(stage, ignore_errors=True)
        os.makedirs(stage)
        write(os.path.join(stage, "verify.sh"), VERIFY_SCRIPT)
        command = ["bash", os.path.join(stage, "verify.sh"), stage, target, str(self.cpus),
                   self.base_url + self.product_path, self.base_url + manifest_path]
        return timed(command, dict(os.environ))

    def baseline_hash_only(self, target):
        """The hashing part of that alone: sha1sum of every file on every core."""
        command = ["bash", "-c", 'cd "$1" && find . -type f -print0 | xargs -0 -P "$2" -n 500 sha1sum >/dev/null',
                   "_", target, str(self.cpus)]
        return timed(command, dict(os.environ))


VERIFY_SCRIPT = r'''set -eu
stage=$1 target=$2 shards=$3 product=$4 release=$5
cd "$stage"
curl --silent --fail -o product.json "$product" -o release.json "$release"
python3 -c '
import json, sys
files = json.load(open("release.json"))["files"]
shards = int(sys.argv[1])
outs = [open("sums.%d" % i, "w") for i in range(shards)]
n = 0
for name, entry in files.items():
    if entry.get("type") == "File":
        outs[n % shards].write("%s  %s\n" % (entry["downloads"]["raw"]["sha1"], name))
        n += 1
' "$shards"
cd "$target"
pids=()
for i in $(seq 0 $((shards - 1))); do sha1sum --quiet -c "$stage/sums.$i" & pids+=($!); done
for pid in "${pids[@]}"; do wait "$pid"; done
'''


BASELINE_SCRIPT = r'''set -eu
stage=$1 target=$2 shards=$3
cd "$stage"
curl --silent --fail --parallel --parallel-max 6 --config curl.cfg
mkdir -p tree
(cd tree && xargs -d '\n' mkdir -p < ../folders)
for i in $(seq 0 $((shards - 1))); do
  (while read -r from to; do xz --format=lzma -dc "$from" > "$to"; done < "decode.$i") &
done
wait
for i in $(seq 0 $((shards - 1))); do sha1sum --quiet -c "sums.$i" & done
wait
mkdir -p "$target"
(cd "$target" && xargs -d '\n' mkdir -p < "$stage/folders")
while read -r folder; do
  (cd tree/"$folder" && find . -maxdepth 1 -type f -print0 | xargs -0 -r mv -t "$target/$folder")
done < folders
'''


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def timed(command, env):
    """Seconds and peak resident MiB of one run; its output goes to a file (a pipe that
    nobody reads while it runs would stop it). The peak is GNU time's: a child forked from
    this process counts this process's own pages in its ru_maxrss (the kernel takes the
    high-water mark of the copied address space at exec), and this one holds the parsed
    manifests."""
    with tempfile.TemporaryFile() as output, tempfile.NamedTemporaryFile() as peak:
        start = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/time", "-q", "-f", "%M", "-o", peak.name, *command], env=env,
                                stdout=output, stderr=output)
        proc.wait()
        seconds = time.monotonic() - start
        if proc.returncode != 0:
            output.seek(0)
            err = output.read().decode(errors="replace")
            raise RuntimeError("%s failed (%d): %s" % (command[0], proc.returncode, err[-2000:]))
        kib = int(open(peak.name).read().split()[-1])
    return seconds, kib / 1024.0


def component_folder(home):
    data = os.path.join(home, "data")
    for folder, dirs, _ in os.walk(data):
        if os.path.basename(folder) == "launcher":
            return folder
    raise RuntimeError("no launcher folder below " + data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--manifest-url", required=True)
    parser.add_argument("--sizes", default="a b c")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--pinned", action="store_true")
    args = parser.parse_args()
    bench = Bench(args)
    rows = []

    runtime = os.path.join(args.work, "src-runtime")
    os.makedirs(os.path.join(runtime, "bin"))
    write(os.path.join(runtime, "bin/java"), "#!/bin/sh\n")
    os.chmod(os.path.join(runtime, "bin/java"), 0o755)
    runtime_manifest = bench.publish_release(runtime)

    for size in args.sizes.split():
        files, total, label = SIZES[size]
        log("== %s: making and publishing the releases" % label)
        v1 = os.path.join(args.work, "src-%s-1" % size)
        v2 = os.path.join(args.work, "src-%s-2" % size)
        make_release(v1, files, total, seed=files)
        changed = [os.path.relpath(p, v2) for p in change_some(v1, v2, 0.01, seed=files + 1)]
        m1, m2 = bench.publish_release(v1), bench.publish_release(v2)
        every = sorted(os.path.relpath(os.path.join(d, f), v1) for d, _, fs in os.walk(v1) for f in fs)

        def product(core_version, core_manifest):
            bench.reset_product()
            bench.publish_product("jre-x64", "runtime-1", runtime_manifest)
            bench.publish_product("launcher-core-v2", core_version, core_manifest)

        home = os.path.join(args.work, "home")
        results = {k: [] for k in ("fresh", "fresh-base", "update", "update-base", "repair", "repair-base", "repair-hash",
                                   "current", "fresh2", "fresh2-base")}
        for run in range(args.runs):
            log("   run %d of %d" % (run + 1, args.runs))
            # Fresh install, then the baseline's.
            product("core-1", m1)
            shutil.rmtree(home, ignore_errors=True)
            bench.warm(m1, every)
            results["fresh"].append(bench.run_updater(home))
            base_target = os.path.join(args.work, "baseline-target")
            shutil.rmtree(base_target, ignore_errors=True)
            bench.warm(m1, every)
            results["fresh-base"].append(bench.baseline_install(m1, every, base_target))
            # Nothing to do. The baseline's files are written back first, so that the kernel
            # flushing them is not timed as this start.
            os.sync()
            results["current"].append(bench.run_updater(home))
            # Repair with nothing damaged, and the baseline's check of every file.
            os.sync()
            results["repair"].append(bench.run_updater(home, ["--repair"]))
            results["repair-base"].append(bench.baseline_verify(m1, component_folder(home)))
            results["repair-hash"].append(bench.baseline_hash_only(component_folder(home)))
            # Update of 1 % of the files.
            product("core-2", m2)
            bench.warm(m2, changed)
            results["update"].append(bench.run_updater(home))
            bench.warm(m2, changed)
            results["update-base"].append(bench.baseline_install(m2, changed, base_target))
            if args.pinned and size == "b":
                product("core-1", m1)
                shutil.rmtree(home, ignore_errors=True)
                bench.warm(m1, every)
                results["fresh2"].append(bench.run_updater(home, pin="0,1"))
                shutil.rmtree(base_target, ignore_errors=True)
                bench.warm(m1, every)
                results["fresh2-base"].append(bench.baseline_install(m1, every, base_target, pin="0,1"))
        rows.append((label, results))
        for folder in (v1, v2, home):
            shutil.rmtree(folder, ignore_errors=True)

    def med(values, i):
        return statistics.median(v[i] for v in values)

    print("\n| scenario | %s |" % " | ".join(label for label, _ in rows))
    print("|---|" + "---|" * len(rows))
    for name, key, base in (("fresh install", "fresh", "fresh-base"), ("update of 1 % of the files", "update", "update-base"),
                            ("repair (`--repair`, nothing damaged)", "repair", "repair-base"),
                            ("fresh install, pinned to 2 cores", "fresh2", "fresh2-base")):
        cells = []
        for _, r in rows:
            if not r[key]:
                cells.append("–")
                continue
            a, b = med(r[key], 0), med(r[base], 0)
            cells.append("%.2f s / %.2f s (%.2f ×)" % (a, b, a / b))
        if any(c != "–" for c in cells):
            print("| %s, project / baseline | %s |" % (name, " | ".join(cells)))
    print("| repair's hashing alone (sha1sum of every file on every core) | %s |" % " | ".join(
        "%.2f s" % med(r["repair-hash"], 0) for _, r in rows))
    print("| nothing to do (goal ≤ 30 ms) | %s |" % " | ".join("%.0f ms" % (1000 * med(r["current"], 0)) for _, r in rows))
    print("| updater peak RSS, fresh / baseline's largest process | %s |" % " | ".join(
        "%.0f MiB / %.0f MiB" % (max(v[1] for v in r["fresh"]), max(v[1] for v in r["fresh-base"])) for _, r in rows))


if __name__ == "__main__":
    main()
