#!/usr/bin/env python3
"""The Debian package the build makes: what it holds, and the tool it
installs into a scratch root (dpkg -i --root, and dpkg-deb -x) runs."""
import argparse
import glob
import os
import subprocess
import sys
import tempfile
import unittest

PACKAGES = None


class Package(unittest.TestCase):

    def deb(self):
        found = glob.glob(os.path.join(PACKAGES, "wayfarix-fetch_*.deb"))
        self.assertEqual(len(found), 1, found)
        return found[0]

    def test_contents_and_fields(self):
        deb = self.deb()
        listing = subprocess.run(["dpkg-deb", "-c", deb], stdout=subprocess.PIPE, check=True).stdout.decode()
        self.assertRegex(listing, r"\./usr/bin/wayfarix-fetch\n")
        fields = subprocess.run(["dpkg-deb", "-f", deb], stdout=subprocess.PIPE, check=True).stdout.decode()
        self.assertIn("Package: wayfarix-fetch", fields)
        self.assertRegex(fields, r"Depends: .*libc6")

    def test_installed_into_a_scratch_root(self):
        deb = self.deb()
        with tempfile.TemporaryDirectory(prefix="wayfarix-root-") as root:
            for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "usr/bin"):
                os.makedirs(os.path.join(root, d))
            open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
            # The scratch root has no libc of its own: its dependencies are the host's.
            r = subprocess.run(["dpkg", "--root=" + root, "--force-depends", "--force-not-root", "-i", deb],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(r.returncode, 0, r.stdout.decode())
            status = subprocess.run(["dpkg", "--root=" + root, "-s", "wayfarix-fetch"], stdout=subprocess.PIPE)
            self.assertIn(b"Status: install ok installed", status.stdout)
            tool = os.path.join(root, "usr/bin/wayfarix-fetch")
            out = subprocess.run([tool, "--help"], stdout=subprocess.PIPE, check=True).stdout.decode()
            self.assertIn("usage: wayfarix-fetch PORT --list", out)
        with tempfile.TemporaryDirectory(prefix="wayfarix-x-") as x:
            subprocess.run(["dpkg-deb", "-x", deb, x], check=True)
            self.assertTrue(os.access(os.path.join(x, "usr/bin/wayfarix-fetch"), os.X_OK))


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("packages", help="the folder where the build leaves the package")
    args, rest = p.parse_known_args()
    PACKAGES = args.packages
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
