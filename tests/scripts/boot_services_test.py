"""scripts/lib/boot-services.sh on a made-up machine folder: what an install
enabled at boot is disabled, what was enabled before stays, through
systemctl where there is one, by removing the links where there is none."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

LIBRARY = sys.argv.pop(1)

# A stand-in that logs its arguments, one call a line, and fails when told.
RECORDER = """#!/bin/sh
echo "$(basename "$0") $*" >>"$CALLS"
[ -z "$FAIL" ]
"""


class Machine:
    """A root folder with unit and SysV links, and a PATH of stand-ins."""

    def __init__(self, with_systemctl=True, failing=False):
        self.folder = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.folder.name, "root")
        self.bin = os.path.join(self.folder.name, "bin")
        self.calls = os.path.join(self.folder.name, "calls")
        self.before = os.path.join(self.folder.name, "before")
        os.makedirs(self.bin)
        names = ["update-rc.d"] + (["systemctl"] if with_systemctl else [])
        for name in names:
            path = os.path.join(self.bin, name)
            with open(path, "w") as out:
                out.write(RECORDER)
            os.chmod(path, 0o755)
        # Only the tools the library uses, so that the machine's own
        # systemctl is not found when the stand-in is left out.
        for tool in ("basename", "comm", "find", "rm", "sort", "sh"):
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))
        self.env = {"PATH": self.bin, "CALLS": self.calls, "LC_ALL": "C"}
        if failing:
            self.env["FAIL"] = "1"

    def link(self, relative, target="/lib/systemd/system/x.service"):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)
        return path

    def bash(self, script):
        return subprocess.run(["/bin/bash", "-c", f'. "{LIBRARY}"; {script}'], env=self.env,
                              capture_output=True, text=True)

    def snapshot(self):
        done = self.bash(f'boot_links "{self.root}" >"{self.before}"')
        assert done.returncode == 0, done.stderr

    def disable(self):
        return self.bash(f'disable_new_boot_links "{self.root}" "{self.before}"')

    def logged(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as log:
            return [line.split() for line in log.read().splitlines()]


def machine_for(test, **options):
    machine = Machine(**options)
    test.addCleanup(machine.folder.cleanup)
    return machine


def with_the_machines_links(machine):
    """What a machine already starts at boot: the SSH server, a user socket,
    a SysV script."""
    machine.link("etc/systemd/system/multi-user.target.wants/ssh.service")
    machine.link("etc/systemd/user/sockets.target.wants/gpg-agent.socket")
    machine.link("etc/rc2.d/S01ssh", "../init.d/ssh")


def install(machine):
    """What installing the server packages adds."""
    for unit in ("mariadb.service", "postgresql.service", "nginx.service"):
        machine.link(f"etc/systemd/system/multi-user.target.wants/{unit}")
    machine.link("etc/systemd/system/timers.target.wants/phpsessionclean.timer")
    machine.link("etc/systemd/user/sockets.target.wants/gnome-keyring-daemon.socket")
    for level in (2, 3, 4, 5):
        machine.link(f"etc/rc{level}.d/S01nginx", "../init.d/nginx")
        machine.link(f"etc/rc{level}.d/S01mariadb", "../init.d/mariadb")
    # Not start links: kill links, and a unit file itself.
    machine.link("etc/rc0.d/K01nginx", "../init.d/nginx")
    machine.link("etc/systemd/system/sshd.service", "/lib/systemd/system/ssh.service")


class DisablesWhatTheInstallEnabled(unittest.TestCase):
    def test_only_the_new_units_and_scripts_are_disabled(self):
        machine = machine_for(self)
        with_the_machines_links(machine)
        machine.snapshot()
        install(machine)
        done = machine.disable()
        self.assertEqual(done.returncode, 0, done.stderr)
        units = (".service", ".timer", ".socket")
        calls = sorted((" ".join(arg for arg in call if not arg.endswith(units)),
                        sorted(arg for arg in call if arg.endswith(units))) for call in machine.logged())
        root = f"--root={machine.root}"
        # Nothing else: ssh, gpg-agent and the SysV ssh script stay as they were.
        self.assertEqual(calls, [
            (f"systemctl {root} --global disable", ["gnome-keyring-daemon.socket"]),
            (f"systemctl {root} disable",
             ["mariadb.service", "nginx.service", "phpsessionclean.timer", "postgresql.service"]),
            ("update-rc.d mariadb disable", []),
            ("update-rc.d nginx disable", []),
        ])

    def test_an_install_that_enabled_nothing_calls_nothing(self):
        machine = machine_for(self)
        with_the_machines_links(machine)
        machine.snapshot()
        machine.link("etc/systemd/system/sshd.service", "/lib/systemd/system/ssh.service")
        done = machine.disable()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(machine.logged(), [])

    def test_without_systemctl_the_new_unit_links_go(self):
        machine = machine_for(self, with_systemctl=False)
        with_the_machines_links(machine)
        machine.snapshot()
        install(machine)
        done = machine.disable()
        self.assertEqual(done.returncode, 0, done.stderr)
        left = machine.bash(f'boot_links "{machine.root}"').stdout.split()
        self.assertEqual(sorted(os.path.relpath(path, machine.root) for path in left), sorted([
            "etc/systemd/system/multi-user.target.wants/ssh.service",
            "etc/systemd/user/sockets.target.wants/gpg-agent.socket",
            "etc/rc2.d/S01ssh",
            # SysV links are turned off by update-rc.d (a stand-in here).
            *[f"etc/rc{level}.d/S01{name}" for level in (2, 3, 4, 5) for name in ("mariadb", "nginx")],
        ]))
        self.assertEqual(sorted(call[1] for call in machine.logged()), ["mariadb", "nginx"])

    def test_a_failed_disable_is_reported(self):
        machine = machine_for(self, failing=True)
        machine.snapshot()
        install(machine)
        self.assertNotEqual(machine.disable().returncode, 0)


if __name__ == "__main__":
    unittest.main()
