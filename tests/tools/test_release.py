"""A release as the maintainer makes it: the key made with the commands of
docs/releasing.md, and its first release with the command given there, as
written, from a clone of this tree's commit, with kelvane's tests and
lintian for both architectures and no switch of the project's tests. The
WiringPi project's packages are stood in for by empty ones of that name:
they are only published here, never installed."""

import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
from run import apt_update, committed_copy, documented, gnupg_home, run_as_written  # noqa: E402

CACHE = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")


def wiringpi(dest, arch):
    root = tempfile.mkdtemp(dir=dest)
    os.makedirs(os.path.join(root, "DEBIAN"))
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write("Package: wiringpi\nVersion: 3.14\nArchitecture: %s\nMaintainer: test <test@example.org>\n"
                "Description: empty package in place of the WiringPi project's\n" % arch)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", root, os.path.join(dest, "wiringpi_3.14_%s.deb" % arch)],
                   check=True, capture_output=True)


class DocumentedRelease(unittest.TestCase):
    def test_first_release(self):
        with tempfile.TemporaryDirectory() as work:
            # The maintainer's home, and the offline machine's GNUPGHOME.
            home = os.path.join(work, "home")
            offline, release = gnupg_home(os.path.join(work, "offline")), gnupg_home(os.path.join(home, ".gnupg"))
            for gnupg in (offline, release):
                self.addCleanup(subprocess.run, ["gpgconf", "--kill", "all"], env=dict(os.environ, GNUPGHOME=gnupg))

            def names():
                out = subprocess.run(["gpg", "--with-colons", "--list-keys"], capture_output=True, text=True,
                                     env=dict(os.environ, GNUPGHOME=offline)).stdout
                found = re.search(r"^fpr:+(\w+):", out, re.M)
                return {"FINGERPRINT": found[1]} if found else {}

            env = dict(os.environ, HOME=home, XDG_CACHE_HOME=CACHE)  # the toolchain as built on this machine
            run_as_written(documented("gpg --quick-gen-key"), offline, release, names, cwd=home, env=env)
            os.mkdir(os.path.join(home, "wiringpi"))
            for arch in ("armhf", "arm64"):
                wiringpi(os.path.join(home, "wiringpi"), arch)
            clone = os.path.join(home, "kelvane")
            committed_copy(clone)
            out = run_as_written(documented("tools/release --key")[:1], offline, release, names, cwd=clone, env=env)
            print(out)

            with open(os.path.join(clone, "CMakeLists.txt")) as f:
                version = re.search(r"^project\(kelvane VERSION ([\d.]+)", f.read(), re.M)[1]
            for arch in ("armhf", "arm64"):
                self.assertIn("kelvane %s for %s: tests" % (version, arch), out)
                self.assertIn("kelvane_%s_%s.deb: lintian" % (version, arch), out)
            self.assertEqual(len(re.findall(r"^100% tests passed, 0 tests failed out of [1-9]", out, re.M)), 2)
            folder = os.path.join(home, "kelvane-apt")
            pool = sorted(os.path.basename(p) for p in glob.glob(os.path.join(folder, "pool/main/*/*/*.deb")))
            self.assertEqual(pool, sorted(["kelvane-archive-keyring_1_all.deb", "kelvane_%s_arm64.deb" % version,
                                           "kelvane_%s_armhf.deb" % version, "wiringpi_3.14_arm64.deb",
                                           "wiringpi_3.14_armhf.deb"]))
            # What an owner fetches, and an apt update of each architecture
            # that takes the repository without a word.
            with open(os.path.join(folder, "kelvane.sources")) as f:
                self.assertIn("URIs: https://kelvane.example.org/apt\n", f.read())
            for arch in ("armhf", "arm64"):
                self.assertEqual(apt_update(folder, os.path.join(folder, "kelvane-archive-keyring.gpg"), arch), "")


if __name__ == "__main__":
    unittest.main()
