"""The user's own terminal: wayfarix-sim offers the console on a
pseudo-terminal, and a separate program (pexpect here, a terminal emulator
for a user) opens it, waits for the file manager and asks for the listing."""
import os
import subprocess
import termios
import tty

import pexpect
import pexpect.fdpexpect

import scenario_lib as s
from scenario_lib import data


class Console(s.WorkDir):

    def terminal(self, card, link):
        """The simulator with its console on a pseudo-terminal, and that
        terminal opened the moment its name is printed: (simulator, terminal)."""
        sim = subprocess.Popen([s.SIM, "--card", card.path, "--gps", data("track.nmea"), "--console", "pty",
                                "--until", "600s"] + link,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(sim.stdout.close)
        self.addCleanup(sim.wait, timeout=30)
        self.addCleanup(sim.terminate)
        first = sim.stdout.readline().decode().strip()
        self.assertTrue(first.startswith("console: /dev/pts/"), first)
        fd = os.open(first.split(": ", 1)[1], os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, fd)
        tty.setraw(fd, termios.TCSANOW)
        return sim, pexpect.fdpexpect.fdspawn(fd, timeout=60)

    def test_the_file_manager_answers_on_a_pseudo_terminal(self):
        card = self.card()
        sim, term = self.terminal(card, ["--link-at", "10s"])
        term.expect_exact("Wayfarix File Manager and Diagnostics")
        term.expect_exact("9) Exit menu and reset Wayfarix\r\n")
        term.send("1")
        term.expect_exact("\r\n\r\nGLOGCON.TXT\n\rLOG0.txt\n\r\r\n\r\n")
        # Keys typed while the menu is being printed are thrown away: wait for its end.
        term.expect_exact("9) Exit menu and reset Wayfarix\r\n")
        term.send("2")
        term.expect_exact("Enter the name of the file you wish to read: ")
        term.send("GLOGCON.TXT\r")
        term.expect_exact(b"GLOGCON.TXT\r\n\r\n" + s.DEFAULT_CONFIG + b"\r\n\r\nEnd.\r\n\r\n")
        sim.terminate()
        sim.wait(timeout=30)
        self.assertEqual(card.names(), ["GLOGCON.TXT", "LOG0.txt"])

    def test_a_port_opened_at_once_brings_the_link_up(self):
        # Opened while the simulator still loads the receiver's capture and
        # the card: the link follows the port all the same.
        _, term = self.terminal(self.card(), ["--link-at", "never", "--link-follows-port"])
        term.expect_exact("9) Exit menu and reset Wayfarix\r\n")

if __name__ == "__main__":
    s.main()
