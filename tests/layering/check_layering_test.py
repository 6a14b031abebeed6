"""scripts/check-layering on small trees that break the rules one way each,
and on the real tree, which must pass."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = sys.argv.pop(1)


def run(tree=None):
    args = [sys.executable, CHECKER] + (["--src", tree] if tree else [])
    done = subprocess.run(args, capture_output=True, text=True)
    return done.returncode, done.stderr


class Tree:
    """A src/ folder: areas with their CMakeLists.txt and files."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = self.folder.name

    def area(self, name, deps=(), files=None, library=None):
        folder = os.path.join(self.root, name)
        os.makedirs(folder, exist_ok=True)
        library = library or "qv_" + name.replace("/", "_")
        with open(os.path.join(folder, "CMakeLists.txt"), "w") as out:
            out.write(f"# {name}\nqv_library({library}\n  SOURCES a.cpp\n  DEPS {' '.join(deps)} Threads::Threads)\n")
        for file, includes in (files or {"a.cpp": []}).items():
            with open(os.path.join(folder, file), "w") as out:
                out.write("#include <vector>\n")
                out.writelines(f'#include "{included}"\n' for included in includes)
        return self


class CheckLayering(unittest.TestCase):
    def tree(self):
        tree = Tree()
        self.addCleanup(tree.folder.cleanup)
        return tree

    def test_declared_dependencies_direct_or_through_others_pass(self):
        tree = (self.tree().area("text").area("json", ["qv_text"]).area("ssh", ["qv_json"], {"a.h": ["text/x.h", "json/y.h"]})
                .area("commands/ssh", ["qv_ssh"], {"b.cpp": ["ssh/a.h", "text/x.h"]}))
        self.assertEqual(run(tree.root), (0, ""))

    def test_an_undeclared_area_is_named_with_its_include(self):
        tree = self.tree().area("state").area("sftp", ["qv_text"], {"frame.cpp": ["sftp/frame.h", "state/app_state.h"]})
        tree.area("text")
        code, errors = run(tree.root)
        self.assertEqual(code, 1)
        self.assertIn("sftp/frame.cpp:3: sftp includes state/app_state.h", errors)
        self.assertEqual(errors.count("sftp includes"), 1, errors)

    def test_a_command_area_is_its_own_area(self):
        tree = self.tree().area("shell").area("commands/a", ["qv_shell"]).area(
            "commands/b", ["qv_shell"], {"b.cpp": ["commands/a/a.h"]})
        code, errors = run(tree.root)
        self.assertEqual(code, 1)
        self.assertIn("commands/b includes commands/a/a.h", errors)

    def test_a_cycle_is_reported_even_when_both_sides_are_declared(self):
        tree = self.tree().area("sftp", ["qv_state"], {"a.cpp": ["state/s.h"]}).area(
            "state", ["qv_remote_files"], {"s.cpp": ["remote_files/r.h"]}).area(
            "remote_files", ["qv_sftp"], {"r.cpp": ["sftp/f.h"]})
        code, errors = run(tree.root)
        self.assertEqual(code, 1)
        self.assertIn("include cycle remote_files -> sftp -> state -> remote_files:", errors)
        self.assertIn('sftp/a.cpp:2: #include "state/s.h"', errors)

    def test_links_named_in_target_link_libraries_count(self):
        tree = self.tree().area("json").area("logging")
        tree.area("errors", ["qv_json"], {"a.cpp": ["logging/log.h"]})
        with open(os.path.join(tree.root, "errors", "CMakeLists.txt"), "a") as out:
            out.write("target_link_libraries(qv_errors PRIVATE qv_logging)\n")
        self.assertEqual(run(tree.root), (0, ""))

    def test_the_real_tree_passes(self):
        self.assertEqual(run(), (0, ""))


if __name__ == "__main__":
    unittest.main()
