#!/usr/bin/env python3
"""Drives bench/update/run: makes the releases, publishes them with the real publisher, and
times the real updater beside a pipeline of standard tools doing the same work."""

import argparse
import json
import os
import random
import shutil
import signal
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
    def __init__(self, args, name, build, manifest_url):
        self.name = name
        self.build = os.path.abspath(build)
        self.work = args.work
        self.www = os.path.join(args.work, "www")
        self.rsync_url = args.rsync_url
        self.manifest_url = manifest_url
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

    def run_updater(self, home, extra=(), pin=None, profile=None):
        command = [self.updater, *extra]
        if pin:
            command = ["taskset", "-c", pin, *command]
        # ZORVANE_BENCH_PERF=DIR: the run sampled by perf (999 Hz, every thread) into
        # DIR/<profile>-<variant>.data, for a look at where each thread spends its time.
        perf_dir = os.environ.get("ZORVANE_BENCH_PERF")
        if profile and perf_dir:
            os.makedirs(perf_dir, exist_ok=True)
            data = os.path.join(perf_dir, "%s-%s.data" % (profile, self.name))
            command = ["perf", "record", "-q", "-F", "999", "-g", "-o", data, "--", *command]
        return timed(command, self.env(home))

    # --- the standard tools' side -----------------------------------------------------
    def object_path(self, manifest, p):
        url = manifest["files"][p]["downloads"]["lzma"]["url"]
        return os.path.join(self.www, url.split("//", 1)[1].split("/", 1)[1])

    def served_size(self, name):
        """A document's bytes as the server sends them: its gzip copy where there is one."""
        path = os.path.join(self.www, name)
        return os.path.getsize(path + ".gz" if os.path.exists(path + ".gz") else path)

    def bytes_to_move(self, manifest_path, paths, packed=False):
        """What an update has to fetch: the product manifest, its signature and the release
        manifest (as served, compressed), and the encoded contents: with `packed` (a fresh
        install, which takes every pack whole) the pack index and the packs, and the single
        objects of what no pack holds."""
        manifest = self.manifests[manifest_path]
        total = sum(self.served_size(n) for n in (self.product_path, self.product_path + ".sig", manifest_path))
        index_name = manifest_path[:-len(".json")] + ".packs.json"
        singles = list(paths)
        if packed and os.path.exists(os.path.join(self.www, index_name)):
            with open(os.path.join(self.www, index_name)) as f:
                packs = json.load(f)["packs"]
            in_packs = {c["sha1"] for pack in packs for c in pack["contents"]}
            total += self.served_size(index_name) + sum(pack["size"] for pack in packs)
            def packed_content(p):
                downloads = manifest["files"][p]["downloads"]
                return manifest["files"][p].get("sha1") in in_packs or any(
                    d.get("sha1") in in_packs for d in downloads.values())
            singles = [p for p in paths if not packed_content(p)]
        return total + sum(os.path.getsize(self.object_path(manifest, p)) for p in singles)

    def baseline_install(self, manifest_path, paths, target, pin=None):
        """The manifests, then curl --parallel of the needed objects, xz of them in batches on
        every core, sha1sum -c, mv into place and a sync of the target's filesystem: the
        durable work the updater does."""
        manifest = self.manifests[manifest_path]
        stage = os.path.join(self.work, "baseline-stage")
        shutil.rmtree(stage, ignore_errors=True)
        os.makedirs(stage)
        curl_config, encoded, sums, folders = [], [], [], set()
        for p in paths:
            entry = manifest["files"][p]
            sha = entry["downloads"]["raw"]["sha1"]
            curl_config.append('url = "%s"\noutput = "tree/%s.lzma"\n' % (entry["downloads"]["lzma"]["url"], p))
            encoded.append("tree/%s.lzma\n" % p)
            sums.append("%s  tree/%s\n" % (sha, p))
            folders.add(os.path.dirname(p))
        write(os.path.join(stage, "curl.cfg"), "".join(curl_config))
        write(os.path.join(stage, "encoded"), "".join(encoded))
        shards = self.cpus if not pin else len(pin.split(","))
        script = os.path.join(stage, "install.sh")
        write(script, BASELINE_SCRIPT)
        for i in range(shards):
            write(os.path.join(stage, "sums.%d" % i), "".join(sums[i::shards]))
        write(os.path.join(stage, "folders"), "".join(f + "\n" for f in sorted(folders)))
        command = ["bash", script, stage, target, str(shards), self.manifest_url, self.base_url + manifest_path]
        if pin:
            command = ["taskset", "-c", pin, *command]
        return timed(command, dict(os.environ))

    def baseline_current(self):
        """Nothing to do, with the standard tools: the product manifest read by jq."""
        return timed(["bash", "-c", 'curl --silent --fail --compressed "$1" | jq -e . >/dev/null', "_",
                      self.manifest_url], dict(os.environ))

    def rsync_command(self, options, source, target):
        """rsync from the daemon's raw tree into the target, then a sync of its filesystem."""
        return ["bash", "-c", 'rsync "$1" "$2" "$3/" && sync -f "$3"', "_", options,
                self.rsync_url + os.path.basename(source) + "/", target]

    def baseline_rsync(self, options, source, target):
        return timed(self.rsync_command(options, source, target), dict(os.environ))

    def still_missing(self, manifest_path, paths, staging):
        """What a fresh install killed part way still has to fetch, by what its staging folder
        holds: the product manifest and its signature (asked again by every start), the
        release manifest unless it was kept there ("<sha1>.manifest"), and each encoded
        content not there whole (as "<sha1>", decoded, or "<sha1>.lzma"); a long stream's
        partial file ("<sha1>.lzma.part"), which is resumed, counts for the bytes it holds."""
        manifest = self.manifests[manifest_path]
        def size_of(name):
            try:
                return os.path.getsize(os.path.join(staging, name))
            except OSError:
                return None
        missing = sum(os.path.getsize(os.path.join(self.www, n)) for n in (self.product_path, self.product_path + ".sig"))
        release_sha1 = os.path.basename(manifest_path).split(".")[0]
        if size_of(release_sha1 + ".manifest") != os.path.getsize(os.path.join(self.www, manifest_path)):
            missing += os.path.getsize(os.path.join(self.www, manifest_path))
        seen = set()
        for p in paths:
            downloads = manifest["files"][p]["downloads"]
            sha1, raw_size, encoded = downloads["raw"]["sha1"], downloads["raw"]["size"], downloads["lzma"]["size"]
            if sha1 in seen:
                continue
            seen.add(sha1)
            if size_of(sha1) == raw_size or size_of(sha1 + ".lzma") == encoded:
                continue
            missing += encoded - min(size_of(sha1 + ".lzma.part") or 0, encoded)
        return missing

    def baseline_verify(self, manifest_path, target):
        """What a repair does, with the standard tools: fetch the product and release
        manifests, read the release's digests out of it, and check every file against them
        with sha1sum -c on every core."""
        stage = os.path.join(self.work, "baseline-stage")
        shutil.rmtree(stage, ignore_errors=True)
        os.makedirs(stage)
        write(os.path.join(stage, "verify.sh"), VERIFY_SCRIPT)
        command = ["bash", os.path.join(stage, "verify.sh"), stage, target, str(self.cpus),
                   self.manifest_url, self.base_url + manifest_path]
        return timed(command, dict(os.environ))

    def baseline_hash_only(self, target):
        """The hashing part of that alone: sha1sum of every file on every core."""
        command = ["bash", "-c", 'cd "$1" && find . -type f -print0 | xargs -0 -P "$2" -n 500 sha1sum >/dev/null',
                   "_", target, str(self.cpus)]
        return timed(command, dict(os.environ))


VERIFY_SCRIPT = r'''set -eu
stage=$1 target=$2 shards=$3 product=$4 release=$5
cd "$stage"
curl --silent --fail --compressed -o product.json "$product" -o release.json "$release"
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
stage=$1 target=$2 shards=$3 product=$4 release=$5
cd "$stage"
curl --silent --fail --compressed -o product.json "$product" -o product.json.sig "$product.sig" -o release.json "$release"
curl --silent --fail --parallel --parallel-max 6 --create-dirs --config curl.cfg
# One xz for each batch of files, on every core: each FILE.lzma becomes FILE.
xargs -d '\n' -P "$shards" -n 200 xz --format=lzma -d < encoded
pids=()
for i in $(seq 0 $((shards - 1))); do [ ! -s "sums.$i" ] || { sha1sum --quiet -c "sums.$i" & pids+=($!); }; done
for pid in "${pids[@]}"; do wait "$pid"; done
mkdir -p "$target"
(cd "$target" && xargs -d '\n' mkdir -p < "$stage/folders")
while read -r folder; do
  (cd tree/"$folder" && find . -maxdepth 1 -type f -print0 | xargs -0 -r mv -t "$target/$folder")
done < folders
sync -f "$target"
'''


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


IFACE = None


def wire_counters():
    """Bytes received and sent so far on the interface the traffic crosses (on loopback
    every byte is counted once each way, so only the received count is the traffic)."""
    if not IFACE:
        return 0, 0
    base = "/sys/class/net/%s/statistics/" % IFACE
    return tuple(int(open(base + n).read()) for n in ("rx_bytes", "tx_bytes"))


def timed(command, env):
    """Seconds, peak resident MiB and the bytes received and sent on the wire of one run;
    its output goes to a file (a pipe that
    nobody reads while it runs would stop it). The peak is GNU time's: a child forked from
    this process counts this process's own pages in its ru_maxrss (the kernel takes the
    high-water mark of the copied address space at exec), and this one holds the parsed
    manifests."""
    with tempfile.TemporaryFile() as output, tempfile.NamedTemporaryFile() as peak:
        rx, tx = wire_counters()
        start = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/time", "-q", "-f", "%M", "-o", peak.name, *command], env=env,
                                stdout=output, stderr=output)
        proc.wait()
        seconds = time.monotonic() - start
        rx2, tx2 = wire_counters()
        if proc.returncode != 0:
            output.seek(0)
            err = output.read().decode(errors="replace")
            raise RuntimeError("%s failed (%d): %s" % (command[0], proc.returncode, err[-2000:]))
        kib = int(open(peak.name).read().split()[-1])
    return seconds, kib / 1024.0, rx2 - rx, tx2 - tx


def killed_at(command, env, received):
    """Runs `command` and kills it (its whole process group, SIGKILL) once the interface has
    received `received` bytes since it started; the bytes received and sent until then, and
    whether it had finished first."""
    with tempfile.TemporaryFile() as output:
        rx, tx = wire_counters()
        proc = subprocess.Popen(command, env=env, stdout=output, stderr=output, start_new_session=True)
        finished = False
        while True:
            if proc.poll() is not None:
                finished = True
                break
            if wire_counters()[0] - rx >= received:
                os.killpg(proc.pid, signal.SIGKILL)
                break
            time.sleep(0.002)
        proc.wait()
        rx2, tx2 = wire_counters()
    return rx2 - rx, tx2 - tx, finished


def component_folder(home):
    data = os.path.join(home, "data")
    for folder, dirs, _ in os.walk(data):
        if os.path.basename(folder) == "launcher":
            return folder
    raise RuntimeError("no launcher folder below " + data)


def measure_link(url, big_url):
    """The link's connect time (median of 9 connects) and goodput (best of 3 downloads of
    32 MiB that does not compress), as curl sees them."""
    def curl(target, what):
        return float(subprocess.run(["curl", "--silent", "-o", "/dev/null", "-w", what, target],
                                    check=True, capture_output=True, text=True).stdout)
    connect = statistics.median(curl(url, "%{time_connect}") for _ in range(9))
    goodput = max(curl(big_url, "%{speed_download}") for _ in range(3))
    return connect, goodput


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--variant", action="append", required=True,
                        help="NAME=BUILD=MANIFEST_URL: an updater built to read that product manifest")
    parser.add_argument("--rsync-url", required=True, help="the rsync daemon's module of the work folder")
    parser.add_argument("--iface", help="the interface whose counters are the bytes on the wire")
    parser.add_argument("--condition", default="loopback")
    parser.add_argument("--sizes", default="a b c")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--pinned", action="store_true")
    parser.add_argument("--interrupted", default="a b",
                        help="sizes at which a fresh install is killed half way and run again")
    args = parser.parse_args()
    global IFACE
    IFACE = args.iface
    benches = [Bench(args, *v.split("=", 2)) for v in args.variant]
    first = benches[0]

    # The link as curl sees it, over plain HTTP.
    big = os.path.join(first.www, "goodput.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(32 << 20))
    plain = "http://" + first.base_url.split("//", 1)[1]
    connect, goodput = measure_link(plain, plain + "goodput.bin")
    os.unlink(big)
    log("== %s: connect %.1f ms, goodput %.1f Mbit/s" % (args.condition, 1000 * connect, goodput * 8 / 1e6))

    runtime = os.path.join(args.work, "src-runtime")
    os.makedirs(os.path.join(runtime, "bin"))
    write(os.path.join(runtime, "bin/java"), "#!/bin/sh\n")
    os.chmod(os.path.join(runtime, "bin/java"), 0o755)
    runtime_manifests = {b.name: b.publish_release(runtime) for b in benches}

    labels = []
    results = {}  # (variant, size, key) -> [(seconds, MiB, rx, tx)]
    moved = {}    # (variant, size, scenario) -> bytes

    def add(bench, size, key, value):
        results.setdefault((bench.name, size, key), []).append(value)

    for size in args.sizes.split():
        files, total, label = SIZES[size]
        labels.append((size, label))
        log("== %s: making the releases" % label)
        v1 = os.path.join(args.work, "src-%s-1" % size)
        v2 = os.path.join(args.work, "src-%s-2" % size)
        make_release(v1, files, total, seed=files)
        changed = [os.path.relpath(p, v2) for p in change_some(v1, v2, 0.01, seed=files + 1)]
        every = sorted(os.path.relpath(os.path.join(d, f), v1) for d, _, fs in os.walk(v1) for f in fs)
        home = os.path.join(args.work, "home")
        base_target = os.path.join(args.work, "baseline-target")
        rsync_targets = {o: os.path.join(args.work, "rsync-target" + o) for o in ("-a", "-az")}

        for bench in benches:
            log("== %s, %s: publishing" % (label, bench.name))
            m1, m2 = bench.publish_release(v1), bench.publish_release(v2)

            def product(core_version, core_manifest):
                bench.reset_product()
                bench.publish_product("jre-x64", "runtime-1", runtime_manifests[bench.name])
                bench.publish_product("launcher-core-v2", core_version, core_manifest)

            # rsync does not depend on how the updater's service is reached: it runs with the
            # first variant only.
            with_rsync = bench is first
            for run in range(args.runs):
                log("   %s run %d of %d" % (bench.name, run + 1, args.runs))
                # Fresh install, then the baselines'.
                product("core-1", m1)
                shutil.rmtree(home, ignore_errors=True)
                bench.warm(m1, every)
                moved[(bench.name, size, "fresh")] = bench.bytes_to_move(m1, every, packed=True)
                add(bench, size, "fresh", bench.run_updater(home, profile="fresh-" + size))
                shutil.rmtree(base_target, ignore_errors=True)
                bench.warm(m1, every)
                add(bench, size, "fresh-curl", bench.baseline_install(m1, every, base_target))
                if with_rsync:
                    for option, target in rsync_targets.items():
                        shutil.rmtree(target, ignore_errors=True)
                        os.sync()
                        add(bench, size, "fresh-rsync" + option, bench.baseline_rsync(option, v1, target))
                # Nothing to do. The baselines' files are written back first, so that the kernel
                # flushing them is not timed as this start.
                os.sync()
                add(bench, size, "current", bench.run_updater(home))
                add(bench, size, "current-curl", bench.baseline_current())
                # Repair with nothing damaged, and the baseline's check of every file.
                os.sync()
                add(bench, size, "repair", bench.run_updater(home, ["--repair"]))
                add(bench, size, "repair-curl", bench.baseline_verify(m1, component_folder(home)))
                add(bench, size, "repair-hash", bench.baseline_hash_only(component_folder(home)))
                # Update of 1 % of the files.
                product("core-2", m2)
                bench.warm(m2, changed)
                moved[(bench.name, size, "update")] = bench.bytes_to_move(m2, changed)
                add(bench, size, "update", bench.run_updater(home))
                bench.warm(m2, changed)
                add(bench, size, "update-curl", bench.baseline_install(m2, changed, base_target))
                if with_rsync:
                    for option, target in rsync_targets.items():
                        os.sync()
                        add(bench, size, "update-rsync" + option, bench.baseline_rsync(option, v2, target))
                if size in args.interrupted.split():
                    # A fresh install killed once about half of its bytes have arrived, then
                    # run again: what the rerun fetches against what was still missing.
                    product("core-1", m1)
                    shutil.rmtree(home, ignore_errors=True)
                    bench.warm(m1, every)
                    to_move = bench.bytes_to_move(m1, every, packed=True)
                    rx, tx, finished = killed_at([bench.updater], bench.env(home), to_move / 2)
                    if finished:
                        log("   the install finished before half of its bytes had arrived")
                    staging = os.path.join(home, "cache", "zorvane", "VantorStaging")
                    if not os.path.isdir(staging):
                        log("   no staging folder at %s after the kill" % staging)
                    add(bench, size, "interrupted-killed", (0, 0, rx, tx))
                    add(bench, size, "interrupted-missing", (0, 0, bench.still_missing(m1, every, staging), 0))
                    add(bench, size, "interrupted", bench.run_updater(home))
                    if with_rsync:
                        # rsync -az the same way: half of what its whole install received.
                        target = rsync_targets["-az"]
                        whole = results[(bench.name, size, "fresh-rsync-az")][-1][2]
                        shutil.rmtree(target, ignore_errors=True)
                        os.sync()
                        rx, tx, _ = killed_at(bench.rsync_command("-az", v1, target), dict(os.environ), whole / 2)
                        add(bench, size, "interrupted-rsync-az-killed", (0, 0, rx, tx))
                        add(bench, size, "interrupted-rsync-az", bench.baseline_rsync("-az", v1, target))
                if args.pinned and size == "b":
                    product("core-1", m1)
                    shutil.rmtree(home, ignore_errors=True)
                    bench.warm(m1, every)
                    add(bench, size, "fresh2", bench.run_updater(home, pin="0,1"))
                    shutil.rmtree(base_target, ignore_errors=True)
                    bench.warm(m1, every)
                    add(bench, size, "fresh2-curl", bench.baseline_install(m1, every, base_target, pin="0,1"))
        for folder in [v1, v2, home, base_target, *rsync_targets.values()]:
            shutil.rmtree(folder, ignore_errors=True)

    report(args, benches, labels, results, moved, connect, goodput)


def report(args, benches, labels, results, moved, connect, goodput):
    def med(name, size, key, i=0):
        values = results.get((name, size, key))
        return statistics.median(v[i] for v in values) if values else None

    def secs(t):
        return "%.0f ms" % (1000 * t) if t < 1 else "%.2f s" % t

    def mb(n):
        return "%.1f MB" % (n / 1e6) if n >= 1e6 else "%.0f kB" % (n / 1e3)
    rsync_from = benches[0].name
    print("\n### %s: connect %.1f ms, goodput %.1f Mbit/s (curl, plain HTTP); medians of %d runs\n" % (
        args.condition, 1000 * connect, goodput * 8 / 1e6, args.runs))
    print("Times; in brackets the updater's time over the tool's (below 1: the updater is faster).\n")
    print("| scenario | side | %s |" % " | ".join("%s (%s)" % (l, s) for s, l in labels))
    print("|---|---|" + "---|" * len(labels))
    for bench in benches:
        n = bench.name
        for scenario, title in (("fresh", "fresh install"), ("update", "update of 1 % of the files")):
            print("| %s, %s | bytes to move | %s |" % (title, n, " | ".join(
                mb(moved[(n, s, scenario)]) for s, _ in labels)))
            print("| | the link's floor (bytes ÷ goodput) | %s |" % " | ".join(
                "%s (%.2f)" % (secs(moved[(n, s, scenario)] / goodput),
                               med(n, s, scenario) / (moved[(n, s, scenario)] / goodput)) for s, _ in labels))
            print("| | **updater** | %s |" % " | ".join("**%s**" % secs(med(n, s, scenario)) for s, _ in labels))
            sides = [("curl script", n, scenario + "-curl")]
            sides += [("rsync " + o + ("" if n == rsync_from else " (above)"), rsync_from, scenario + "-rsync" + o)
                      for o in ("-a", "-az")]
            for side, source, key in sides:
                if n != rsync_from and source == rsync_from and key.startswith(scenario + "-rsync"):
                    continue
                print("| | %s | %s |" % (side, " | ".join(
                    "%s (%.2f)" % (secs(med(source, s, key)), med(n, s, scenario) / med(source, s, key))
                    if med(source, s, key) else "–" for s, _ in labels)))
        print("| `--repair`, nothing damaged, %s | updater / manifests + `sha1sum -c` | %s |" % (n, " | ".join(
            "%s / %s (%.2f)" % (secs(med(n, s, "repair")), secs(med(n, s, "repair-curl")),
                                med(n, s, "repair") / med(n, s, "repair-curl")) for s, _ in labels)))
        print("| | the hashing alone (`sha1sum` on every core) | %s |" % " | ".join(
            secs(med(n, s, "repair-hash")) for s, _ in labels))
        print("| nothing to do, %s | updater / `curl \\| jq` of the product manifest | %s |" % (n, " | ".join(
            "%s / %s (%.2f)" % (secs(med(n, s, "current")), secs(med(n, s, "current-curl")),
                                med(n, s, "current") / med(n, s, "current-curl")) for s, _ in labels)))
        if any(med(n, s, "fresh2") for s, _ in labels):
            print("| fresh install pinned to two cores, %s | updater / curl script | %s |" % (n, " | ".join(
                "%s / %s (%.2f)" % (secs(med(n, s, "fresh2")), secs(med(n, s, "fresh2-curl")),
                                    med(n, s, "fresh2") / med(n, s, "fresh2-curl")) if med(n, s, "fresh2") else "–"
                for s, _ in labels)))
        print("| peak RSS of a fresh install, %s | updater / the curl script's largest process | %s |" % (n, " | ".join(
            "%.0f / %.0f MiB" % (max(v[1] for v in results[(n, s, "fresh")]),
                                 max(v[1] for v in results[(n, s, "fresh-curl")])) for s, _ in labels)))

    on_lo = args.iface == "lo"
    print("\nBytes on the wire, %s (medians; %s):\n" % (args.condition,
          "on loopback every byte, both ways" if on_lo else "received / sent by the client's interface"))
    cols = [(s, sc) for s, _ in labels for sc in ("fresh", "update")]
    print("| side | %s |" % " | ".join("(%s) %s" % (s, sc) for s, sc in cols))
    print("|---|" + "---|" * len(cols))
    rows = [("bytes to move, " + b.name, b.name, None) for b in benches]
    for b in benches:
        rows.append(("updater, " + b.name, b.name, ""))
        rows.append(("curl script, " + b.name, b.name, "-curl"))
    rows += [("rsync " + o, rsync_from, "-rsync" + o) for o in ("-a", "-az")]
    for title, n, suffix in rows:
        cells = []
        for s, sc in cols:
            if suffix is None:
                cells.append(mb(moved[(n, s, sc)]))
            elif on_lo:
                cells.append(mb(med(n, s, sc + suffix, 2)))
            else:
                cells.append("%s / %s" % (mb(med(n, s, sc + suffix, 2)), mb(med(n, s, sc + suffix, 3))))
        print("| %s | %s |" % (title, " | ".join(cells)))

    interrupted = [(s, l) for s, l in labels if results.get((benches[0].name, s, "interrupted"))]
    if interrupted:
        print("\nA fresh install killed (SIGKILL) once about half of its bytes had arrived, then run again, %s "
              "(medians; the bytes received by the client's interface%s):\n" % (
                  args.condition, ", every byte both ways" if on_lo else ""))
        print("| side | %s |" % " | ".join("%s (%s)" % (l, s) for s, l in interrupted))
        print("|---|" + "---|" * len(interrupted))
        for b in benches:
            n = b.name
            print("| updater, %s: bytes to move | %s |" % (n, " | ".join(mb(moved[(n, s, "fresh")]) for s, _ in interrupted)))
            print("| received until the kill | %s |" % " | ".join(mb(med(n, s, "interrupted-killed", 2)) for s, _ in interrupted))
            print("| still missing at the kill (by the staging folder) | %s |" % " | ".join(
                mb(med(n, s, "interrupted-missing", 2)) for s, _ in interrupted))
            print("| **the rerun on the wire** (over what was missing) | %s |" % " | ".join(
                "**%s** (%.2f)" % (mb(med(n, s, "interrupted", 2)), med(n, s, "interrupted", 2) / med(n, s, "interrupted-missing", 2))
                for s, _ in interrupted))
            print("| the rerun's time / a whole fresh install's | %s |" % " | ".join(
                "%s / %s" % (secs(med(n, s, "interrupted")), secs(med(n, s, "fresh"))) for s, _ in interrupted))
        if results.get((rsync_from, interrupted[0][0], "interrupted-rsync-az")):
            print("| rsync -az: received until the kill | %s |" % " | ".join(
                mb(med(rsync_from, s, "interrupted-rsync-az-killed", 2)) for s, _ in interrupted))
            print("| rsync -az: the rerun on the wire / its whole install's | %s |" % " | ".join(
                "%s / %s" % (mb(med(rsync_from, s, "interrupted-rsync-az", 2)), mb(med(rsync_from, s, "fresh-rsync-az", 2)))
                for s, _ in interrupted))
            print("| rsync -az: the rerun's time / its whole install's | %s |" % " | ".join(
                "%s / %s" % (secs(med(rsync_from, s, "interrupted-rsync-az")), secs(med(rsync_from, s, "fresh-rsync-az")))
                for s, _ in interrupted))


if __name__ == "__main__":
    main()
