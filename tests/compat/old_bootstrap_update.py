#!/usr/bin/env python3
"""A player's bootstrap built from an earlier commit updates from a store the current publisher made.

    old_bootstrap_update.py --old-build DIR --new-build DIR [--keep]

--old-build is the CMake build folder of the earlier bootstrap (its bin/zorvane-launcher and
bin/zorvane-updater), --new-build the current one (its executables, zorvane-publish and the demo
launcher core). Both must have the same product-manifest URL built in, a loopback address: the
store is served there by nginx, set up as the maker's guide serves a store (the publisher's gzip
copies of the manifests sent as they are), inside a network namespace of this test's own, so
the fixed port is free whatever else runs on the machine.

The old bootstrap, installed as the .tar.gz installs it (marker at the top), must update itself
to the new release, relaunch into it, install the launcher core and the Java runtime, and hand
over to the core; the new bootstrap must then take a second core release from the same store.
An old bootstrap installed as a system package installs (no marker: no self-update) must
install the launcher core and the runtime with its own readers.
Every run is bounded. Exit code 0 passed, 1 failed, 77 skipped (not root: no network namespace).
"""

import argparse
import filecmp
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

RUN_LIMIT = 120  # seconds per launcher run: a first start updates three components and relaunches
ISOLATED = "ZORVANE_COMPAT_ISOLATED"
# The names a self-update keeps beside a bootstrap release's files in the install folder.
BOOTSTRAP_RECORDS = {"bootstrap.version", ".zorvane-bootstrap", ".zorvane-bootstrap.release.json",
                     ".zorvane-bootstrap.sha1cache"}
SKIPPED = 77
DETAIL_LINES = 40

failures = []


def check(condition, what, detail=""):
    print(("  ok    " if condition else "  FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)
        if detail:
            # The end of a log or an output tells most; one failure often brings others after it.
            lines = detail.rstrip().split("\n")
            if len(lines) > DETAIL_LINES:
                lines = [f"({len(lines) - DETAIL_LINES} lines before these left out)"] + lines[-DETAIL_LINES:]
            print("        " + "\n        ".join(lines), flush=True)
    return condition


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].rstrip("\n")
    sys.exit(f"{build}/CMakeCache.txt has no {name}")


def enter_private_network():
    """Re-runs this script in a network namespace of its own; needs root (a user namespace
    would not do: the bootstrap refuses a staging folder below folders of an unmapped owner)."""
    if os.environ.get(ISOLATED):
        return
    os.environ[ISOLATED] = "1"
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
    if os.geteuid() != 0 or probe.returncode != 0:
        print("SKIPPED: the test needs root for a network namespace of its own (the built-in loopback "
              f"address must be free): {probe.stderr.strip()}", flush=True)
        sys.exit(SKIPPED)
    os.execvp("unshare", ["unshare", "--net", sys.executable] + sys.argv)


def bring_up_network():
    # Loopback for the store, and one link with an address so that the bootstrap sees a
    # machine with a network (it skips updates when offline). 198.51.100.0/24 is reserved for
    # documentation; nothing is sent there.
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "link", "add", "zvnet0", "type", "veth", "peer", "name", "zvnet1"],
                    ["ip", "addr", "add", "198.51.100.1/24", "dev", "zvnet0"],
                    ["ip", "link", "set", "zvnet0", "up"], ["ip", "link", "set", "zvnet1", "up"]):
        subprocess.run(command, check=True)


class Nginx:
    """nginx serving `root` on 127.0.0.1:port over plain HTTP, with the gzip settings of the
    maker's guide; its access log records status, path, Content-Encoding and user agent."""

    def __init__(self, folder, root, port):
        self.folder = folder
        self.log = os.path.join(folder, "access.log")
        conf = os.path.join(folder, "nginx.conf")
        temp = "".join(f"  {kind}_temp_path {folder}/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(conf, "w", encoding="utf-8") as out:
            out.write(f"""daemon off;
master_process off;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format compat '$status\\t$request_uri\\t$sent_http_content_encoding\\t$http_user_agent';
  access_log {self.log} compat;
{temp}  server {{
    listen 127.0.0.1:{port};
    root {root};
    types {{ application/json json; application/octet-stream lzma; }}
    default_type application/octet-stream;
    gzip_static on;
    gzip on;
    gzip_types application/json;
    gzip_proxied any;
    gzip_vary on;
    location / {{ add_header Cache-Control "no-cache"; }}
    location ~ ^/(objects|manifests)/ {{ add_header Cache-Control "public, max-age=31536000, immutable"; }}
  }}
}}
""")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.process = subprocess.Popen([nginx, "-p", folder, "-c", conf, "-e", f"{folder}/error.log"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            try:
                socket.create_connection(("127.0.0.1", port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        with open(os.path.join(folder, "error.log"), encoding="utf-8", errors="replace") as errors:
            sys.exit("nginx did not start: " + errors.read())

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def requests(self):
        """(status, path, encoding, user agent) of every request so far."""
        # nginx writes a request's line just after its answer went out.
        time.sleep(0.2)
        with open(self.log, encoding="utf-8", errors="replace") as log:
            return [tuple(line.rstrip("\n").split("\t")) for line in log if line.count("\t") == 3]


def tree_differences(installed, source, ignored=()):
    """One line per difference of entries, kinds, file bytes, executable bits and link
    targets; top-level names in `ignored` are left out on the installed side."""
    def entries(top, skip):
        found = {}
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, top)
                if relative in skip:
                    continue
                found[relative] = os.lstat(path)
            dirs[:] = [d for d in dirs if os.path.relpath(os.path.join(folder, d), top) not in skip
                       and not os.path.islink(os.path.join(folder, d))]
        return found

    have, want = entries(installed, set(ignored)), entries(source, set())
    lines = [f"missing: {name}" for name in sorted(want.keys() - have.keys())]
    lines += [f"not in the release: {name}" for name in sorted(have.keys() - want.keys())]
    for name in sorted(want.keys() & have.keys()):
        a, b = have[name], want[name]
        if stat.S_IFMT(a.st_mode) != stat.S_IFMT(b.st_mode):
            lines.append(f"other kind: {name}")
        elif stat.S_ISLNK(b.st_mode):
            if os.readlink(os.path.join(installed, name)) != os.readlink(os.path.join(source, name)):
                lines.append(f"other link target: {name}")
        elif stat.S_ISREG(b.st_mode):
            if not filecmp.cmp(os.path.join(installed, name), os.path.join(source, name), shallow=False):
                lines.append(f"other bytes: {name}")
            if (a.st_mode & 0o100) != (b.st_mode & 0o100):
                lines.append(f"other executable bit: {name}")
    return "\n".join(lines)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return None


def run_launcher(install, home, label):
    """Runs the installed launcher for a player whose home is `home`, killing it and all it
    started after RUN_LIMIT seconds."""
    print(f"== {label}", flush=True)
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("XDG_CACHE_HOME", "DISPLAY", "WAYLAND_DISPLAY", "LANGUAGE", "LC_MESSAGES")}
    environment.update(HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"), TMPDIR=os.path.join(home, "tmp"),
                       LANG="C", LC_ALL="C")
    os.makedirs(environment["TMPDIR"], exist_ok=True)
    launcher = os.path.join(install, "bin", "zorvane-launcher")
    started = time.monotonic()
    process = subprocess.Popen([launcher], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment,
                               stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        output, _ = process.communicate(timeout=RUN_LIMIT)
        timed_out = False
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        timed_out = True
    output = output.decode("utf-8", "replace")
    seconds = time.monotonic() - started
    check(not timed_out, f"the launcher ended within {RUN_LIMIT} s", output)
    check(process.returncode == 0, f"the launcher exited with 0 ({seconds:.1f} s)",
          f"exit code {process.returncode}\n{output}")
    return output


def core_report(output):
    """What the demo launcher core printed about the bootstrap that handed over to it."""
    report = {}
    inside = False
    for line in output.splitlines():
        if line.strip() == "=== demo launcher core ===":
            inside, report = True, {}
        elif line.strip() == "=== demo launcher core ends ===":
            inside = False
        elif inside and " : " in line:
            key, value = line.split(" : ", 1)
            report[key.strip()] = value.strip()
    return report


def version_of(executable, home):
    out = subprocess.run([executable, "--version"], capture_output=True, text=True, timeout=30,
                         env=dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data",
                                  XDG_CACHE_HOME=home + "/cache"))
    match = re.match(r"zorvane-launcher ([0-9]+) \(commit ([0-9a-f]{40})", out.stdout)
    if not match:
        sys.exit(f"{executable} --version: {out.stdout}{out.stderr}")
    return match.group(1), match.group(2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old-build", required=True)
    parser.add_argument("--new-build", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the test folder")
    args = parser.parse_args()
    old_build, new_build = os.path.abspath(args.old_build), os.path.abspath(args.new_build)
    enter_private_network()
    bring_up_network()

    repository = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    signing_key = os.path.join(repository, "demo", "dev-signing.key")
    publish = os.path.join(new_build, "tools", "publisher", "zorvane-publish")
    old_bin, new_bin = os.path.join(old_build, "bin"), os.path.join(new_build, "bin")
    old_marker = os.path.join(cache_value(old_build, "CMAKE_HOME_DIRECTORY"), "packaging", "zorvane-bootstrap-marker")

    url = cache_value(new_build, "ZORVANE_UPDATE_MANIFEST_URL")
    old_url = cache_value(old_build, "ZORVANE_UPDATE_MANIFEST_URL")
    if url != old_url:
        sys.exit(f"the two builds ask different product manifests: {old_url} and {url}")
    match = re.match(r"http://127\.0\.0\.1:([0-9]+)/(.+)$", url)
    if not match:
        sys.exit(f"the built-in product-manifest URL is not plain HTTP on loopback: {url}")
    port, product_path = int(match.group(1)), match.group(2)
    base_url = f"http://127.0.0.1:{port}/"

    work = tempfile.mkdtemp(prefix="zorvane-compat.")
    nginx = None
    try:
        os.chmod(work, 0o755)
        old_version, old_commit = version_of(os.path.join(old_bin, "zorvane-launcher"), os.path.join(work, "probe"))
        new_version, new_commit = version_of(os.path.join(new_bin, "zorvane-launcher"), os.path.join(work, "probe"))
        print(f"old bootstrap {old_version} ({old_commit[:7]}), new bootstrap {new_version} ({new_commit[:7]})")
        if not check(int(new_version) > int(old_version), "the new bootstrap's version is the higher one"):
            return 1

        # The releases, made with the current publisher as the demo makes them.
        www = os.path.join(work, "www")
        source = {name: os.path.join(work, "src", name) for name in ("bootstrap", "core-1", "core-2", "runtime")}
        os.makedirs(os.path.join(source["bootstrap"], "bin"))
        for exe in ("zorvane-launcher", "zorvane-updater"):
            shutil.copy2(os.path.join(new_bin, exe), os.path.join(source["bootstrap"], "bin", exe))
        os.makedirs(source["core-1"])
        shutil.copy2(os.path.join(new_build, "demo", "liblauncher.so"), source["core-1"])
        # The second core release: the library with bytes past its end (the loader reads only what
        # the headers describe) and a file more.
        shutil.copytree(source["core-1"], source["core-2"])
        with open(os.path.join(source["core-2"], "liblauncher.so"), "ab") as library:
            library.write(b"\0core release 2\n")
        with open(os.path.join(source["core-2"], "NOTES"), "w", encoding="utf-8") as notes:
            notes.write("demo core, second release\n")
        os.makedirs(os.path.join(source["runtime"], "bin"))
        java = os.path.join(source["runtime"], "bin", "java")
        with open(java, "w", encoding="utf-8") as script:
            script.write('#!/bin/sh\necho "demo runtime: java $*"\n')
        os.chmod(java, 0o755)
        with open(os.path.join(source["runtime"], "release"), "w", encoding="utf-8") as release:
            release.write("Demo runtime for the Zorvane bootstrap\n")

        def publish_component(component, version, folder, *release_options):
            # LZMA level 1: the streams have the same form at every level, and the default level
            # spends half a minute of one core on the executables (tens of MiB with debug data).
            made = subprocess.run([publish, "release", "--source", folder, "--out", www, "--base-url", base_url,
                                   "--level", "1", *release_options], capture_output=True, text=True, timeout=300)
            if made.returncode != 0:
                sys.exit(f"zorvane-publish release {folder}: {made.stderr}")
            manifest = json.loads(made.stdout)["path"]
            listed = subprocess.run([publish, "product", "--out", www, "--base-url", base_url, "--product",
                                     product_path, "--component", component, "--version", version,
                                     "--release-manifest", manifest, "--signing-key", signing_key],
                                    capture_output=True, text=True, timeout=60)
            if listed.returncode != 0:
                sys.exit(f"zorvane-publish product {component} {version}: {listed.stderr}")
            return manifest

        manifests = {"bootstrap": publish_component("launcher-bootstrap", new_version, source["bootstrap"], "--bootstrap"),
                     "core-1": publish_component("launcher-core-v2", "demo-core-1", source["core-1"]),
                     "runtime": publish_component("jre-x64", "demo-runtime-1", source["runtime"])}

        os.makedirs(os.path.join(work, "nginx"))
        nginx = Nginx(os.path.join(work, "nginx"), www, port)

        def install_folder(name, executables, marker):
            folder = os.path.join(work, name)
            os.makedirs(os.path.join(folder, "bin"))
            if marker:
                shutil.copy2(marker, os.path.join(folder, ".zorvane-bootstrap"))
            for exe in ("zorvane-launcher", "zorvane-updater"):
                shutil.copy2(os.path.join(executables, exe), os.path.join(folder, "bin", exe))
            return folder

        def data_folder(home):
            return os.path.join(home, ".local/share/zorvane")

        def check_components(home, core, core_version):
            data = data_folder(home)
            for folder, release, version in ((os.path.join(data, "launcher"), source[core], core_version),
                                             (os.path.join(data, "runtime/jre-x64"), source["runtime"],
                                              "demo-runtime-1")):
                recorded = read(os.path.join(folder, ".version"))
                check(recorded == version, f"{os.path.relpath(folder, data)} records {version}", f".version: {recorded!r}")
                differences = tree_differences(folder, release, {".version"})
                check(differences == "", f"{os.path.relpath(folder, data)} holds the release's files", differences)

        def check_current(home, what):
            # The last process of a run logs its decisions: all three components current.
            log = read(os.path.join(data_folder(home), "launcher_log.txt")) or ""
            for component in ("launcher-bootstrap", "launcher-core-v2", "jre-x64"):
                check(f"Version of {component} is current" in log, f"{what}: {component} is current", log)

        def answered(since, version):
            return [r for r in nginx.requests()[since:] if f"Bootstrap/{version}(" in r[3]]

        def check_old_requests(requests, release_manifests):
            check(requests, "the old bootstrap's requests reached the store (by its user agent)",
                  "\n".join("\t".join(r) for r in nginx.requests()))
            refused = [r for r in requests if not r[0].startswith("2")]
            check(not refused, "every request of the old bootstrap was answered 2xx",
                  "\n".join("\t".join(r) for r in refused))
            manifests = [r for r in requests if r[1].endswith(".json")]
            fetched = {r[1] for r in manifests}
            wanted = {"/" + product_path} | {"/" + m for m in release_manifests}
            check(wanted <= fetched and all(r[2] == "gzip" for r in manifests),
                  "it took the product manifest and its release manifests as the publisher's gzip copies",
                  "\n".join("\t".join(r) for r in manifests))
            check(any(r[1].startswith("/objects/") and r[1].endswith(".lzma") for r in requests),
                  "it took LZMA contents the publisher encoded", "\n".join("\t".join(r) for r in requests))

        # An old bootstrap of a system package (no marker): it never updates itself, and its own
        # readers install the launcher core and the runtime from the current store.
        packaged = install_folder("packaged", old_bin, None)
        packaged_home = os.path.join(work, "home-packaged")
        since = len(nginx.requests())
        output = run_launcher(packaged, packaged_home, f"packaged old bootstrap {old_version}")
        untouched = sorted(os.listdir(packaged)) == ["bin"] and sorted(os.listdir(os.path.join(packaged, "bin"))) == [
            "zorvane-launcher", "zorvane-updater"] and all(
            filecmp.cmp(os.path.join(packaged, "bin", exe), os.path.join(old_bin, exe), shallow=False)
            for exe in ("zorvane-launcher", "zorvane-updater"))
        check(untouched, "the packaged install is left as it was")
        check_components(packaged_home, "core-1", "demo-core-1")
        report = core_report(output)
        check(report.get("bootstrap version") == old_version, "the old bootstrap handed over to the launcher core", output)
        check_old_requests(answered(since, old_version), [manifests["core-1"], manifests["runtime"]])

        # The old bootstrap installed as its .tar.gz installs it: it updates itself first, and the
        # new bootstrap it relaunches into installs the rest.
        install = install_folder("install", old_bin, old_marker)
        home = os.path.join(work, "home")
        since = len(nginx.requests())
        output = run_launcher(install, home, f"self-updating old bootstrap {old_version}")
        recorded = read(os.path.join(install, "bootstrap.version"))
        check(recorded == new_version, f"the install folder records bootstrap {new_version}",
              f"bootstrap.version: {recorded!r}")
        differences = tree_differences(install, source["bootstrap"], BOOTSTRAP_RECORDS)
        check(differences == "", "the install folder holds the new bootstrap release byte for byte", differences)
        check(os.path.isfile(os.path.join(install, ".zorvane-bootstrap")), "the install folder keeps its marker")
        check_old_requests(answered(since, old_version), [manifests["bootstrap"]])
        report = core_report(output)
        check(report.get("bootstrap version") == new_version and report.get("commit") == new_commit,
              "the relaunch ran the new bootstrap, which handed over to the launcher core", output)
        check(report.get("manifest URL") == url and report.get("log handle", "").startswith("received"),
              "the core was given the manifest URL and the log", output)
        check_components(home, "core-1", "demo-core-1")
        check_current(home, "the last relaunch")

        # A second core release, which the (now new) bootstrap takes from the same store.
        manifests["core-2"] = publish_component("launcher-core-v2", "demo-core-2", source["core-2"])
        since = len(nginx.requests())
        output = run_launcher(install, home, f"new bootstrap {new_version}, a new launcher core release")
        check_components(home, "core-2", "demo-core-2")
        differences = tree_differences(install, source["bootstrap"], BOOTSTRAP_RECORDS)
        check(differences == "" and read(os.path.join(install, "bootstrap.version")) == new_version,
              "the bootstrap stayed as it was", differences)
        check(core_report(output).get("bootstrap version") == new_version, "the new bootstrap handed over to the core",
              output)
        check(any(r[1] == "/" + manifests["core-2"] and r[0].startswith("2") for r in answered(since, new_version)),
              "the new bootstrap fetched the new core release manifest",
              "\n".join("\t".join(r) for r in nginx.requests()[since:]))
        check_current(home, "the relaunch")
    finally:
        if nginx:
            nginx.stop()
        if args.keep or failures:
            print(f"test folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)

    if failures:
        print(f"FAILED: {len(failures)} check(s)")
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
