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
        # The README with the layers sits beside src/, as in the project.
        self.root = os.path.join(self.folder.name, "src")
        os.makedirs(self.root)

    def readme(self, layers):
        with open(os.path.join(self.folder.name, "README.md"), "w") as out:
            out.write("# Project\n\n## Layers\n\nBottom to top:\n\n")
            out.writelines(f"{number}. {text}\n" for number, text in enumerate(layers, 1))
            out.write("\n## Next\n\n1. `ssh` is not a layer here.\n")
        return self

    def write(self, path, text):
        with open(os.path.join(self.root, path), "w") as out:
            out.write(text)
        return self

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

    def test_an_include_of_a_higher_layer_fails_even_when_declared(self):
        layers = ["`text`, `json`: values.", "`runtime` (threads), then `rpc` and `storage`.",
                  "The domain areas (`ssh`, ...), each on its own; `place` builds on `rpc`.", "`state`.",
                  "`shell` and `commands/<area>`.", "`app`."]
        tree = (self.tree().readme(layers).area("text").area("rpc", ["qv_text"]).area("place", ["qv_rpc"])
                .area("runtime", ["qv_sftp"], {"a.cpp": ["sftp/s.h"]}).area("sftp", ["qv_text"])
                .area("state", ["qv_place"], {"a.cpp": ["place/p.h"]})
                .area("commands/x", ["qv_state"], {"a.cpp": ["state/s.h", "text/t.h"]}))
        code, errors = run(tree.root)
        self.assertEqual(code, 1)
        # sftp names no item: it is a domain area, above the runtime.
        self.assertIn("runtime/a.cpp:2: runtime (layer 2) includes sftp/s.h of layer 3, above its own", errors)
        # rpc is named first as a layer-2 area, then in the domain item's text.
        self.assertNotIn("place", errors)
        self.assertEqual(errors.count("above its own"), 1, errors)

    def test_a_sleep_outside_the_runtime_fails(self):
        tree = self.tree().area("runtime").area("ssh", ["qv_runtime"])
        tree.write("runtime/wait.cpp", "void pause() { std::this_thread::sleep_for(ms); ::usleep(5); }\n")
        tree.write("ssh/a.cpp", "// sleep_for( in a comment is fine\nvoid f() {\n  std::this_thread::sleep_for(d);\n"
                                "  run(\"sleep 1\");\n  ::usleep(10);\n}\n")
        code, errors = run(tree.root)
        self.assertEqual(code, 1)
        self.assertIn("ssh/a.cpp:3: sleeps to wait outside src/runtime", errors)
        self.assertIn("ssh/a.cpp:5: sleeps to wait outside src/runtime", errors)
        self.assertEqual(errors.count("sleeps to wait"), 2, errors)

    def test_a_raw_thread_outside_the_runtime_fails(self):
        tree = self.tree().area("runtime").area("ssh", ["qv_runtime"])
        tree.write("runtime/named.cpp", "std::thread thread_;\n")
        tree.write("ssh/a.cpp", "std::thread::id owner = std::this_thread::get_id();\nstd::thread reader;\n"
                                "void f() { std::jthread([] {}); }\n")
        code, errors = run(tree.root)
        self.assertEqual(code, 1)
        self.assertIn("ssh/a.cpp:2: starts a thread outside src/runtime", errors)
        self.assertIn("ssh/a.cpp:3: starts a thread outside src/runtime", errors)
        self.assertEqual(errors.count("starts a thread"), 2, errors)

    def test_a_thread_started_through_the_c_calls_outside_the_runtime_fails(self):
        tree = self.tree().area("runtime").area("context", ["qv_runtime"])
        tree.write("runtime/named.cpp", "void s() { pthread_create(&t, &a, &run, p); }\n")
        lines = ["status = pthread_create(&thread, &attributes, &run_job, &job);",
                 "thrd_create(&t, run, nullptr);",
                 "::clone(child, stack, CLONE_VM, arg);",
                 "syscall_clone3 = clone3 (&args, sizeof args);",
                 "auto copy = value.clone();",
                 "auto other = pointer->clone(1);",
                 "// pthread_create( in a comment is fine",
                 "bool cloned = deep_clone(tree);"]
        tree.write("context/a.cpp", "\n".join(lines) + "\n")
        code, errors = run(tree.root)
        self.assertEqual(code, 1)
        for line in range(1, 5):
            self.assertIn(f"context/a.cpp:{line}: starts a thread outside src/runtime", errors)
        self.assertEqual(errors.count("starts a thread"), 4, errors)

    def test_the_real_tree_passes(self):
        self.assertEqual(run(), (0, ""))


if __name__ == "__main__":
    unittest.main()
