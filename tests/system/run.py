#!/usr/bin/env python3
"""Boots an emulated Debian machine (tools/build-system-image), gives it,
over a 9p share, the apt repository of kelvane that tools/release makes
from this tree, with a wiringpi package built from the stand-in, and has
it run checks.sh as root: the real install path, under a real systemd, on
the kernel's I2C stack.

    run.py MACHINE BUILD_DIR [SCRIPT]

MACHINE is bookworm or trixie (armhf), or trixie-arm64. BUILD_DIR is the
build of the same architecture (armv6 or arm64 preset, with the stand-in).
SCRIPT, instead of checks.sh, runs a script of your own in the machine
(with the interpreter its #! line names). Beside it in /share: the
repository as first released (kelvane.1, and kelvane, which names the
one served, with the kelvane-archive-keyring.gpg and kelvane.sources of
an owner), kelvane.2 as it is after a second release with a later
version that announces a new key and is signed by both, kelvane.3 after
a third signed by both, which brings a second signing subkey of the new
key, kelvane.4 after a fourth signed by the new key alone, with both its
subkeys, which retires the first, kelvane.tampered and kelvane.other-key
(forgeries of the second), the first release's kelvane package and the
wiringpi package, and the second and fourth releases' kelvane packages
in later/ and latest/.
Prints what the machine printed; the exit status is 0 when every check
passed. A machine that panics or drops to an emergency shell ends the run
at once."""

import ctypes
import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
TIMEOUT = 2100


# What each architecture's machine is: its qemu, CPU and binutils prefix.
MACHINES = {
    "armhf": ("qemu-system-arm", "cortex-a15", "arm-linux-gnueabihf"),
    "arm64": ("qemu-system-aarch64", "cortex-a72", "aarch64-linux-gnu"),
}


def image_dir(machine):
    base = os.environ.get("KELVANE_SYSTEM_IMAGES") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "kelvane", "system")
    return os.path.join(base, machine)


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)


def documented(first):
    """The shell block of docs/releasing.md whose first command starts with
    FIRST, as its lines, continuations joined."""
    with open(os.path.join(TOP, "docs", "releasing.md")) as f:
        blocks = [re.sub(r"\\\n\s*", "", b).splitlines()
                  for b in re.findall(r"^ *```sh\n(.*?)^ *```", f.read(), re.M | re.S)]
    commands = lambda b: [l.strip() for l in b if l.strip() and not l.strip().startswith("#")]
    found = [[l.strip() for l in b] for b in blocks if commands(b)[0].startswith(first)]
    assert len(found) == 1, "docs/releasing.md has %d blocks that start with %r" % (len(found), first)
    return found[0]


def run_as_written(lines, offline, release, names, cwd, env=None):
    """Runs each command as the docs give it, in a shell in CWD, with the
    names in capitals replaced by those NAMES() knows by then; after a
    '# On the offline machine:' line with the GNUPGHOME OFFLINE, after '#
    On the release machine:' with RELEASE. Returns what they printed."""
    home, said = release, ""
    for line in lines:
        if line == "# On the offline machine:":
            home = offline
        elif line == "# On the release machine:":
            home = release
        elif line and not line.startswith("#"):
            for name, value in names().items():
                line = re.sub(r"\b%s\b" % name, value, line)
            r = subprocess.run(["bash", "-c", line], cwd=cwd, capture_output=True, text=True,
                               env=dict(env or os.environ, GNUPGHOME=home))
            said += r.stdout + r.stderr
            if r.returncode:
                raise RuntimeError("%s failed:\n%s" % (line, said))
    return said


def gnupg_home(path):
    """A throw-away GNUPGHOME whose passphrases are empty: the answer to
    every question of gpg, which the commands then ask no one."""
    os.makedirs(path, 0o700)
    with open(os.path.join(path, "gpg.conf"), "w") as f:
        f.write("batch\npinentry-mode loopback\npassphrase \n")
    return path


class Channel:
    """The apt repository of kelvane as an owner reaches it: made by
    tools/release from a copy of this tree (uncommitted changes included),
    signed by throw-away keys, first with this tree's version, then with
    later ones that change the key, as a maintainer makes them: each key a
    primary key that only certifies, kept in a home of its own as on an
    offline machine, and a signing subkey, the only secret of the release
    machine. Checks on the way that tools/release refuses what it must,
    and that an owner's apt update goes through every step of the upload."""

    def __init__(self, work, arch, standin):
        self.work, self.arch, self.standin = work, arch, standin
        self.tree = os.path.join(work, "tree")
        self.repo = os.path.join(work, "repo")
        self.env = dict(os.environ, GNUPGHOME=os.path.join(work, "gnupg"))
        self.offline = dict(os.environ, GNUPGHOME=os.path.join(work, "offline"))
        self.failures, self.checks = [], True
        gnupg_home(self.env["GNUPGHOME"])
        gnupg_home(self.offline["GNUPGHOME"])
        self.key, self.next_key = (self.new_key(name) for name in ("kelvane test", "kelvane next"))
        self.other_key = self.new_key("someone else", env=self.env)
        committed_copy(self.tree)

    def gpg(self, *args, env=None, **kw):
        return subprocess.run(["gpg", "--batch", "--quiet", *args], env=env or self.offline, check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **kw).stdout

    def new_key(self, name, env=None):
        """A key made as docs/releasing.md makes it, its signing subkey
        alone imported on the release machine; or, with env, a plain key
        there."""
        self.gpg("--passphrase", "", "--quick-gen-key", name + " <test@example.org>", "ed25519",
                 "sign" if env else "cert", "never", env=env)
        fpr = re.search(rb"^fpr:+(\w+):", self.gpg("--with-colons", "--list-keys", name, env=env), re.M)[1].decode()
        if not env:
            self.gpg("--passphrase", "", "--quick-add-key", fpr, "ed25519", "sign", "never")
            self.gpg("--import", input=self.gpg("--export-secret-subkeys", fpr), env=self.env)
        return fpr

    def subkeys(self, fpr):
        """The key's subkeys, oldest first."""
        return re.findall(r"^sub:(?:.*\n)+?fpr:+(\w+):", self.gpg("--with-colons", "--list-keys", fpr).decode(), re.M)

    def new_subkey(self, fpr):
        """A new signing subkey of the key, made and brought to the release
        machine with the commands of docs/releasing.md; what it said."""
        return run_as_written(documented("gpg --quick-add-key"), self.offline["GNUPGHOME"], self.env["GNUPGHOME"],
                              lambda: {"FINGERPRINT": fpr}, cwd=self.work)

    def expire(self, fpr, when):
        """The key's signing subkey expires, as set on the offline machine
        and carried to the release machine."""
        listing = self.gpg("--with-colons", "--list-keys", fpr).decode()
        subkey = re.search(r"^sub:(?:.*\n)+?fpr:+(\w+):", listing, re.M)[1]
        self.gpg("--quick-set-expire", fpr, when, subkey)
        self.gpg("--import", input=self.gpg("--export", fpr), env=self.env)

    def git(self, *args):
        sh("git", "-C", self.tree, "-c", "user.name=test", "-c", "user.email=test@example.org", *args)

    def commit(self, message):
        self.git("add", "-A")
        self.git("commit", "-q", "-m", message)

    def release(self, *args, arch=None, key=None, folder=None, **kw):
        """A release, into the repository or FOLDER; the first key and the
        address start a repository, a later release reads them from it."""
        folder = folder or self.repo
        new = [] if os.path.exists(folder) else ["--key", self.key, "--url", "file:/share/kelvane"]
        if key:
            new[:2] = ["--key", key]
        kw.setdefault("env", self.env)
        return subprocess.run([os.path.join(self.tree, "tools/release"), *new, "--arch", arch or self.arch, *args,
                               folder], capture_output=True, text=True, **kw)

    def digest(self):
        """Every name, mode and byte of the folder, if there is one."""
        if not os.path.isdir(self.repo):
            return None
        return subprocess.run(["sh", "-c", 'find . -printf "%p %m %s\\n" | sort && find . -type f -print0 | sort -z |'
                               ' xargs -0 cat | sha256sum'], cwd=self.repo, capture_output=True, text=True).stdout

    def refuses(self, what, because, *args, arch=None, key=None):
        if not self.checks:
            return
        before = self.digest()
        r = self.release(*args, arch=arch, key=key)
        if r.returncode != 0 and because in r.stderr and self.digest() == before:
            print("ok:   tools/release refuses %s, and leaves the folder as it was" % what)
        else:
            print("FAIL: tools/release did not refuse %s, or changed the folder:\n%s%s" % (what, r.stdout, r.stderr))
            self.failures.append(what)

    def publish(self, *args, key=None):
        r = self.release("--include", self.standin, *args, key=key)
        if r.returncode != 0:
            raise RuntimeError("tools/release failed:\n" + r.stdout + r.stderr)
        return r.stderr

    def edit(self, path, change):
        path = os.path.join(self.work, path)
        with open(path) as f:
            text = change(f.read())
        with open(path, "w") as f:
            f.write(text)

    def version(self):
        with open(os.path.join(self.tree, "CMakeLists.txt")) as f:
            return re.search(r"^project\(kelvane VERSION ([\d.]+)", f.read(), re.M)[1]

    def next_version(self, refusals=True):
        """A tree whose version and changelog say it is the next; on the
        way, tools/release refuses the tree without the changelog entry,
        and before it is committed."""
        old = self.version()
        new = re.sub(r"\d+$", lambda m: str(int(m[0]) + 1), old)
        self.edit("tree/CMakeLists.txt", lambda t: t.replace("kelvane VERSION " + old, "kelvane VERSION " + new))
        self.commit("Version " + new)
        if refusals:
            self.refuses("a version without a changelog entry", "no entry for " + new, "--for-system-test")
        self.edit("tree/dist/debian/changelog", lambda t: "kelvane (%s) unstable; urgency=medium\n\n"
                  "  * The system test's next release.\n\n -- kelvane developers <kelvane-dev@example.org>  %s\n\n%s"
                  % (new, time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime()), t))
        if refusals:
            self.refuses("a tree with uncommitted changes", "uncommitted changes", "--for-system-test")
        self.commit("Changelog for " + new)

    def snapshot(self, dest):
        """What is served of the repository: its conf and db stay behind."""
        shutil.copytree(self.repo, dest, ignore=lambda d, names: ["conf", "db"] if d == self.repo else [])

    def make(self, share, again, checks):
        """The releases, into SHARE; with AGAIN, the first one is also made
        a second time, to compare; with CHECKS, what the host alone sees
        is checked on the way (refusals, a passphrase that drops out of
        gpg-agent's cache, the upload), which one machine's run does for
        all."""
        self.share, self.checks = share, checks
        self.refuses("the wiringPi stand-in", "stand-in", "--include", self.standin)
        if os.path.exists(self.repo):
            self.failures.append("the refused release left a folder")
        if checks:
            self.passphrase_lost()
        # The only key's signing subkey expires within 90 days: a warning.
        self.expire(self.key, "30d")
        a1, b1 = self.subkeys(self.key)[0], self.subkeys(self.next_key)[0]
        self.releases(1, "warning: the signing subkey", [self.key], [a1], "--for-system-test")
        if again:
            self.rebuilds()
            if self.arch == "armhf":
                self.checked()
        first = self.version()
        self.refuses("a version it already holds", "already holds kelvane " + first, "--for-system-test")
        self.git("commit", "-q", "--allow-empty", "-m", "Another commit")
        self.refuses("the other architecture of a version from another commit", "was released from commit",
                     "--for-system-test", arch={"armhf": "arm64", "arm64": "armhf"}[self.arch])
        self.next_version()
        self.refuses("a normal release into a folder that holds the stand-in", "holds kelvane's wiringPi stand-in")
        # The subkey expires: nothing is written, and the same release goes
        # through once it is extended. It announces the next key, which
        # signs beside the first from then on, and goes on after it: no
        # warning. The first may not be retired while it can sign.
        self.expire(self.key, "seconds=1")
        time.sleep(2)
        self.refuses("a keyring of which no key can sign", "no key of the keyring can sign", "--for-system-test")
        self.expire(self.key, "30d")
        self.refuses("retiring a key that can still sign", "can still sign", "--for-system-test",
                     "--announce", self.next_key, "--retire", self.key)
        both = [self.key, self.next_key]
        self.releases(2, "other keys go on signing after it", both, [a1, b1], "--for-system-test",
                      "--announce", self.next_key)
        self.forge()
        # The third release, which a Pi that missed the announcement takes,
        # carries a new signing subkey of the next key, made as the docs
        # say, which signs beside the other two; one whose secret part is
        # not at hand is refused, with gpg's reason. A key never announced
        # is refused.
        self.next_version(refusals=False)
        self.refuses("a key that was never announced", "announce it first", "--for-system-test",
                     key=self.other_key)
        self.new_subkey(self.next_key)
        b2 = self.subkeys(self.next_key)[-1]
        self.gpg("--yes", "--delete-secret-keys", b2 + "!", env=self.env)
        self.refuses("a signing subkey whose secret part is not at hand, with gpg's reason", "gpg: signing failed",
                     "--for-system-test")
        self.gpg("--import", input=self.gpg("--export-secret-subkeys", self.next_key), env=self.env)
        self.releases(3, "other keys go on signing after it", both, [a1, b1, b2], "--for-system-test")
        # The first key expires: the fourth release retires it, and is
        # signed by the next key alone, with both its subkeys, as a Pi that
        # skipped the third holds the key without the new one. It is
        # uploaded over the second as docs/releasing.md says (two releases
        # made since the last upload), and apt update is tried at every
        # step.
        self.expire(self.key, "seconds=1")
        time.sleep(2)
        self.next_version(refusals=False)
        self.releases(4, "", [self.next_key], [b1, b2], "--for-system-test", "--retire", self.key)
        if checks:
            self.upload(2)
        # The packages also as files, beside the script: the first, and
        # the second and the latest in later/ and latest/.
        for release, dest in ((1, ""), (2, "later"), (4, "latest")):
            os.makedirs(os.path.join(share, dest), exist_ok=True)
            for deb in glob.glob(os.path.join(share, "kelvane.%d/pool/main/k/kelvane/kelvane_*.deb" % release)):
                shutil.copy(deb, os.path.join(share, dest))
        os.symlink("kelvane.1", os.path.join(share, "kelvane"))

    def releases(self, release, said, keys, parts, *args):
        """Publishes a release, served as kelvane.N, which says SAID (or
        nothing, when SAID is empty); its keyring holds KEYS and no other,
        and its InRelease is signed by each of the subkeys PARTS, and by no
        other."""
        told = "\n".join(l for l in self.publish(*args).splitlines() if l.startswith("tools/release: "))
        if (said and said not in told) or (not said and told):
            print("FAIL: release %d said %r, not %r" % (release, told, said or "nothing"))
            self.failures.append("what release %d said" % release)
        folder = os.path.join(self.share, "kelvane.%d" % release)
        self.snapshot(folder)
        out = self.gpg("--with-colons", "--show-keys", os.path.join(folder, "kelvane-archive-keyring.gpg")).decode()
        held = sorted(re.findall(r"^pub:(?:.*\n)+?fpr:+(\w+):", out, re.M))
        status = subprocess.run(["gpg", "--batch", "--status-fd", "1", "--verify",
                                 os.path.join(folder, "dists/stable/InRelease")], env=self.offline,
                                capture_output=True, text=True).stdout
        signed = sorted(m[1] for m in re.finditer(r"^\[GNUPG:\] VALIDSIG (\w+) ", status, re.M))
        if held != sorted(keys) or signed != sorted(parts):
            print("FAIL: release %d's keyring holds %s, and it is signed by %s, not %s and %s"
                  % (release, held, signed, sorted(keys), sorted(parts)))
            self.failures.append("the keys of release %d" % release)

    def passphrase_lost(self):
        """A first release whose signing key's passphrase drops out of
        gpg-agent's cache while it builds, with no terminal to ask again:
        it fails with gpg's reason, and leaves no folder."""
        home = os.path.join(self.work, "locked")
        os.mkdir(home, 0o700)
        with open(os.path.join(home, "gpg-agent.conf"), "w") as f:
            f.write("allow-preset-passphrase\npinentry-program /bin/false\n")
        env = dict(os.environ, GNUPGHOME=home)
        self.gpg("--pinentry-mode", "loopback", "--passphrase", "secret", "--quick-gen-key",
                 "locked <test@example.org>", "ed25519", "sign", "never", env=env)
        listing = self.gpg("--with-colons", "--with-keygrip", "--list-secret-keys", env=env).decode()
        fpr, grip = (re.search(r"^%s:+(\w+):" % what, listing, re.M)[1] for what in ("fpr", "grp"))
        sh("/usr/lib/gnupg/gpg-preset-passphrase", "--preset", "-P", "secret", grip, env=env)
        folder = os.path.join(self.work, "locked-repo")
        release = subprocess.Popen([os.path.join(self.tree, "tools/release"), "--key", fpr, "--arch", self.arch,
                                    "--url", "file:/share/kelvane", "--include", self.standin, "--for-system-test",
                                    folder], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        for line in release.stdout:
            if ": build (" in line:
                sh("gpgconf", "--reload", "gpg-agent", env=env)  # which forgets every passphrase
                break
        out = release.communicate()[0]
        subprocess.run(["gpgconf", "--kill", "all"], env=env)
        if release.returncode and "could not be signed" in out and "gpg: signing failed" in out \
                and not os.path.exists(folder):
            print("ok:   a release whose passphrase was forgotten fails with gpg's reason, and leaves no folder")
        else:
            print("FAIL: a release whose passphrase was forgotten on the way:\n%s" % out)
            self.failures.append("a release whose passphrase was forgotten")

    def rebuilds(self):
        """The same commit released again into another folder, later, from
        another build path, under another umask, time zone and locale,
        gives the same packages, byte for byte."""
        again = os.path.join(self.work, "again")
        env = dict(self.env, TMPDIR=tempfile.mkdtemp(dir=self.work), TZ="Pacific/Chatham", LC_ALL="C", LANG="C")
        r = self.release("--include", self.standin, "--for-system-test", folder=again, env=env,
                         preexec_fn=lambda: os.umask(0o002))
        if r.returncode != 0:
            raise RuntimeError("tools/release failed:\n" + r.stdout + r.stderr)
        pool = lambda folder: {os.path.relpath(os.path.join(d, f), folder): open(os.path.join(d, f), "rb").read()
                               for d, _, files in os.walk(os.path.join(folder, "pool")) for f in files}
        first, second = pool(self.repo), pool(again)
        differ = sorted(name for name in first.keys() | second.keys() if first.get(name) != second.get(name))
        if differ:
            print("FAIL: the same commit released twice gives other packages: %s" % " ".join(differ))
            self.failures.append("a release built again")
        else:
            print("ok:   the same commit released twice gives the same %d packages" % len(first))

    def checked(self):
        """The first release's armhf package built again from its commit
        with the commands of "Checking a release" in docs/releasing.md, as
        written, gives the bytes that SHA256SUMS lists."""
        check = os.path.join(self.work, "check")
        os.mkdir(check)
        deb = "kelvane_%s_armhf.deb" % self.version()
        shutil.copy(os.path.join(self.repo, "pool/main/k/kelvane", deb), check)
        commit = subprocess.run(["git", "-C", self.tree, "rev-parse", "HEAD"], capture_output=True, text=True).stdout
        os.symlink(self.tree, os.path.join(self.work, "kelvane.git"))  # cloned into kelvane/, as from the web
        script = "set -e\n" + "\n".join(documented("dpkg-deb --fsys-tarfile")).replace(
            "https://example.org/kelvane.git", os.path.join(self.work, "kelvane.git")).replace(
            "COMMIT", commit.strip()).replace("0.1.0", self.version())
        r = subprocess.run(["bash", "-c", script], cwd=check, capture_output=True, text=True)
        with open(os.path.join(self.repo, "SHA256SUMS")) as f:
            published = re.search(r"^(\w+)  \S*/%s$" % re.escape(deb), f.read(), re.M)[1]
        if r.stdout.split()[-2:-1] == [published]:
            print("ok:   the commands of \"Checking a release\" build %s again, byte for byte" % deb)
        else:
            print("FAIL: the commands of \"Checking a release\" do not give %s again:\n%s%s" % (deb, r.stdout, r.stderr))
            self.failures.append("checking a release")

    def forge(self):
        """Two forgeries of the second release: its Packages changed after
        signing, where apt fetches it (also by its hash), and the whole
        signed by another key."""
        tampered = os.path.join(self.share, "kelvane.tampered")
        self.snapshot(tampered)
        binary = os.path.join(tampered, "dists/stable/main/binary-%s" % self.arch)
        read = lambda path: open(path, "rb").read()
        was = {read(os.path.join(binary, name)): name for name in ("Packages", "Packages.gz")}
        self.edit(os.path.join(binary, "Packages"), lambda t: t.replace("Priority: optional", "Priority: required"))
        sh("sh", "-c", 'gzip -9n -c "$1/Packages" >"$1/Packages.gz"', "-", binary)
        for path in glob.glob(os.path.join(binary, "by-hash/*/*")):
            if read(path) in was:
                shutil.copy(os.path.join(binary, was[read(path)]), path)
        other = os.path.join(self.share, "kelvane.other-key")
        self.snapshot(other)
        dists = os.path.join(other, "dists/stable")
        for sign, out in (("--clearsign", "InRelease"), ("--detach-sign", "Release.gpg")):
            os.unlink(os.path.join(dists, out))
            sh("gpg", "--batch", "--local-user", self.other_key, sign, "--armor", "-o",
               os.path.join(dists, out), os.path.join(dists, "Release"), env=self.env)

    def upload(self, before):
        """The fourth release uploaded over release BEFORE with the commands
        of docs/releasing.md, file by file in the order rsync takes them (it
        puts each file in place whole), and after each file the apt update
        of a Pi that holds BEFORE's keyring and no lists yet: one that
        comes in the middle of the upload; at its end, that of one that
        fetched BEFORE's InRelease as the upload began (as a proxy may
        still serve it), and its indices then."""
        with open(os.path.join(self.tree, "docs/releasing.md")) as f:
            commands = re.search(r"^ *apt=\S+\n((?: *rsync .*\n)+)", f.read(), re.M)[1].split("\n")[:-1]
        host, stale = os.path.join(self.work, "host"), os.path.join(self.work, "stale")
        served = os.path.join(self.share, "kelvane.%d" % before)
        shutil.copytree(served, host)
        keyring = os.path.join(served, "kelvane-archive-keyring.gpg")
        states = 0
        for command in commands:
            args = shlex.split(command.strip().replace("~/kelvane-apt", self.repo).replace("$apt", host))
            src, dest = args[-2:]
            items = subprocess.run(args[:-2] + ["--dry-run", "--itemize-changes", src, dest], check=True,
                                   capture_output=True, text=True).stdout.splitlines()
            for change, name in (item.split(None, 1) for item in items):
                path = os.path.join(dest, name)
                if change.startswith("*deleting"):
                    shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
                elif change.startswith("cd"):
                    os.makedirs(path, exist_ok=True)
                elif change.startswith(">f"):
                    shutil.copy2(os.path.join(src, name), path + ".tmp")
                    os.replace(path + ".tmp", path)
                else:
                    continue
                states += 1
                said = apt_update(host, keyring, self.arch)
                if said:
                    print("FAIL: apt update in the middle of the upload, after %s of %s:\n%s"
                          % (name, command.strip(), said))
                    self.failures.append("apt update in the middle of the upload")
                    return
        print("ok:   apt update goes through each of the %d states of the upload over release %d" % (states, before))
        # Only the deletions, last, take files away: once they are done,
        # the old InRelease still finds what it names.
        said = apt_update(stale_view(host, served, stale), keyring, self.arch)
        if said:
            print("FAIL: apt update with release %d's InRelease after the upload:\n%s" % (before, said))
            self.failures.append("apt update with the InRelease from before the upload")
        else:
            print("ok:   and, after it, with release %d's InRelease, as a proxy may still serve it" % before)

    def close(self):
        subprocess.run(["gpgconf", "--kill", "all"], env=self.env)
        subprocess.run(["gpgconf", "--kill", "all"], env=self.offline)


def stale_view(host, served, view):
    """VIEW: the folder HOST as it is, but for the Release files of SERVED."""
    shutil.rmtree(view, ignore_errors=True)
    stable = os.path.join(view, "dists", "stable")
    os.makedirs(stable)
    for folder, into in ((host, view), (os.path.join(host, "dists", "stable"), stable)):
        for name in os.listdir(folder):
            if name != "dists" and name not in ("InRelease", "Release", "Release.gpg"):
                os.symlink(os.path.join(folder, name), os.path.join(into, name))
    for name in ("InRelease", "Release", "Release.gpg"):
        shutil.copy(os.path.join(served, "dists", "stable", name), stable)
    return view


def committed_copy(dest):
    """This tree, uncommitted changes included, committed in a git
    repository of its own at DEST, as a maintainer's clone of the commit."""
    os.mkdir(dest)
    sh("sh", "-c", 'git ls-files -z -co --exclude-standard | tar --null --ignore-failed-read -T - -c 2>/dev/null'
       ' | tar -x -C "$1"', "-", dest, cwd=TOP)
    git = ["git", "-C", dest, "-c", "user.name=test", "-c", "user.email=test@example.org"]
    sh(*git, "init", "-q")
    sh(*git, "add", "-A")
    sh(*git, "commit", "-q", "-m", "This tree")


def apt_update(folder, keyring, arch):
    """apt update on this machine, in folders of its own, of a Pi that
    trusts KEYRING and has no lists yet, against the repository FOLDER:
    what it said when it did not take the repository without a warning."""
    with tempfile.TemporaryDirectory() as d:
        for sub in ("etc/sources.list.d", "etc/apt.conf.d", "etc/preferences.d", "state/lists/partial",
                    "cache/archives/partial"):
            os.makedirs(os.path.join(d, sub))
        with open(os.path.join(d, "etc/sources.list.d/kelvane.sources"), "w") as f:
            f.write("Types: deb\nURIs: file:%s\nSuites: stable\nComponents: main\nSigned-By: %s\n" % (folder, keyring))
        options = {"Dir::Etc": d + "/etc", "Dir::Etc::sourcelist": "/dev/null", "Dir::State": d + "/state",
                   "Dir::State::status": "/var/lib/dpkg/status", "Dir::Cache": d + "/cache",
                   "Debug::NoLocking": "1", "APT::Architecture": arch, "APT::Architectures": arch}
        if os.getuid() == 0:
            options["APT::Sandbox::User"] = "root"
        r = subprocess.run(["apt-get", *(a for k, v in options.items() for a in ("-o", "%s=%s" % (k, v))), "update"],
                           capture_output=True, text=True)
        out = r.stdout + r.stderr
        return out if r.returncode or re.search(r"^[WE]:", out, re.M) else ""


def wiringpi_deb(build, dest, arch):
    """The stand-in as the package that kelvane depends on, for the test
    machine only: with no simulator socket named it talks to the kernel's
    i2c-dev, as wiringPi does on a Pi."""
    root = tempfile.mkdtemp(dir=dest)
    lib = os.path.join(root, "usr/lib")
    os.makedirs(lib)
    shutil.copy(os.path.join(build, "simulator", "libwiringPi.so"), lib)
    subprocess.run([MACHINES[arch][2] + "-strip", "--strip-unneeded", os.path.join(lib, "libwiringPi.so")],
                   check=True)
    os.makedirs(os.path.join(root, "DEBIAN"))
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write("Package: wiringpi\n"
                "Version: 3.14~kelvane.test\n"
                "Architecture: %s\n"
                "Maintainer: kelvane developers <kelvane-dev@example.org>\n"
                "Depends: libc6\n"
                "Section: libs\n"
                "Priority: optional\n"
                "Description: wiringPi stand-in for kelvane's system test\n"
                " The five calls kelvane makes, over the kernel's i2c-dev interface.\n"
                " Not for use on a Pi.\n" % arch)
    deb = os.path.join(dest, "wiringpi_3.14~kelvane.test_%s.deb" % arch)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", root, deb], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(root)
    return deb


# What a machine prints when it cannot go on: it then waits for a human.
STUCK = re.compile(r"Kernel panic|emergency mode|Give root password|Cannot open access to console")


def die_with_parent():
    """qemu ends with this script, even when it is killed outright."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def boot(images, arch, share, console, meanwhile):
    """Boots the machine, and runs MEANWHILE (which makes what the share
    holds) while it boots; the machine's script waits for share/ready,
    written once MEANWHILE is done. Returns None when the machine powered
    off, or why not."""
    qemu, cpu, _ = MACHINES[arch]
    cmd = [qemu, "-M", "virt", "-cpu", cpu, "-smp", "2", "-m", "1024",
           "-nographic", "-no-reboot", "-nic", "none",
           "-kernel", os.path.join(images, "vmlinuz"),
           "-initrd", os.path.join(images, "initrd.img"),
           "-append", "root=/dev/vda rw console=ttyAMA0 panic=-1 systemd.wants=kelvane-test-run.service",
           "-drive", "if=none,format=raw,id=disk,snapshot=on,file=" + os.path.join(images, "rootfs.img"),
           "-device", "virtio-blk-device,drive=disk",
           "-fsdev", "local,id=share,security_model=none,path=" + share,
           "-device", "virtio-9p-device,fsdev=share,mount_tag=share"]
    deadline = time.monotonic() + TIMEOUT
    with open(console, "w") as out, open(console, errors="replace") as watch:
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                preexec_fn=die_with_parent)
        try:
            meanwhile()
            open(os.path.join(share, "ready"), "w").close()
            seen = ""
            while qemu.poll() is None:
                seen = (seen + watch.read())[-4096:]
                stuck = STUCK.search(seen)
                if stuck:
                    return "the machine cannot go on (%s)" % stuck[0]
                if time.monotonic() > deadline:
                    return "the machine did not power off within %d s" % TIMEOUT
                time.sleep(0.5)
            return None
        finally:
            if qemu.poll() is None:
                qemu.kill()
            qemu.wait()


def main():
    machine, build = sys.argv[1], os.path.abspath(sys.argv[2])
    arch = "arm64" if machine.endswith("-arm64") else "armhf"
    script = sys.argv[3] if len(sys.argv) > 3 else os.path.join(HERE, "checks.sh")
    images = image_dir(machine)
    if not os.path.exists(os.path.join(images, "key")):
        sys.exit("no %s machine in %s: run tools/build-system-image %s" % (machine, images, machine))
    # The share lives in the build tree, under a name of its own that the
    # next run clears, so nothing is left elsewhere even when this run is
    # killed outright; a terminating signal still clears it now.
    share = os.path.join(build, "system-%s-share" % machine)
    work = os.path.join(build, "system-%s-channel" % machine)
    for d in share, work:
        shutil.rmtree(d, ignore_errors=True)
        os.mkdir(d)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    channel = None
    try:
        # The machine runs share/run, which waits until the repository is
        # made: it is made while the machine boots.
        shutil.copy(script, os.path.join(share, "checks"))
        with open(os.path.join(share, "run"), "w") as f:
            f.write("#!/bin/sh\nwhile [ ! -e /share/ready ]; do sleep 1; done\nexec /share/checks\n")
        for name in "checks", "run":
            os.chmod(os.path.join(share, name), 0o755)
        standin = wiringpi_deb(build, share, arch)
        channel = Channel(work, arch, standin)

        made = []

        def make():
            start = time.monotonic()
            try:
                # Each architecture's packages are built again in one machine's run.
                channel.make(share, again=machine != "bookworm", checks=machine == "bookworm")
                print("the repository: four releases made by tools/release in %.0f s" % (time.monotonic() - start))
            except BaseException as e:
                made.append(e)

        # The repository is made while the machine boots; with
        # KELVANE_BOOT_AFTER, from the start, and the machine boots once
        # that file exists (run-tests: once the tests that time the 500 ms
        # cycle are done).
        maker = threading.Thread(target=make, daemon=True)
        go = os.environ.get("KELVANE_BOOT_AFTER")
        if go:
            maker.start()
            while not os.path.exists(go):
                time.sleep(0.5)

        def made_now():
            if not go:
                maker.start()
            maker.join()
            if made:
                raise made[0]

        console = os.path.join(build, "system-%s-console.log" % machine)
        start = time.monotonic()
        trouble = boot(images, arch, share, console, made_now)
        if trouble:
            print(trouble)
        took = time.monotonic() - start
        status_file = os.path.join(share, "status")
        status = int(open(status_file).read().strip() or 1) if os.path.exists(status_file) else None
        shown = ["output"] + (["apt.log"] if status != 0 else [])
        for name in shown:
            path = os.path.join(share, name)
            if os.path.exists(path):
                print("---- %s" % name)
                print(open(path, errors="replace").read(), end="")
        # What the checks printed stays beside the console, also on success.
        if os.path.exists(os.path.join(share, "output")):
            shutil.copy(os.path.join(share, "output"), os.path.join(build, "system-%s-output.log" % machine))
        if status is None:
            print("---- no result; the end of the console (%s):" % console)
            with open(console, errors="replace") as f:
                print("".join(f.readlines()[-40:]), end="")
            return 1
        print("%s: %s in %.0f s (boot, install, checks, power-off)"
              % (machine, "passed" if status == 0 else "FAILED", took))
        return 0 if status == 0 and not channel.failures else 1
    finally:
        if channel:
            channel.close()
        for d in share, work:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
