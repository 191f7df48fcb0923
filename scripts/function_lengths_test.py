#!/usr/bin/env python3
"""The reader of scripts/function_lengths.py on the constructs that fool a
plain brace count."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import function_lengths as fl  # noqa: E402

SOURCE = r'''#include <map>
#define OPEN(x) { if (x) {
namespace a::b {
namespace {
const char* kText = "{ not a brace";
const auto kTable = std::map<int, int>{{1, 2}, {3, 4}};
int Free(int x) {
  auto f = [](int y) {
    return y + '}';
  };
  const char* r = R"sql(}}} )" {)sql";
  return f(x) + 1'000;  // }
}
}  // namespace
struct Foo : Base<int> {
  Foo(int a) : a_{a}, b_(a) {
    /* { */
  }
  int Get() const { return a_; }
  bool operator==(const Foo& o) const { return a_ == o.a_; }
  int a_{0};
  int b_;
 private:
  struct Inner {
    void Run() {
    }
  };
};
template <typename T, typename U = int>
std::function<void()> Foo::Make(T t) {
  return [] {};
}
enum class E { A, B };
REGISTER(Foo, .F(1)
              .F(2))
extern "C" {
void c_fn(void) {
}
}
}  // namespace a::b
'''


class ReaderTest(unittest.TestCase):
    def test_functions_and_their_lines(self):
        got = sorted(fl.functions(SOURCE), key=lambda r: r[1])
        self.assertEqual(got, [
            ("Free", 7, 13),  # the lambda, the raw string and the '}' inside
            ("Foo::Foo", 16, 18),  # a brace initializer in the member list
            ("Foo::Get", 19, 19),
            ("Foo::operator==", 20, 20),
            ("Foo::Inner::Run", 25, 26),
            ("Foo::Make", 29, 32),  # from its template head
            ("c_fn", 37, 38),  # inside extern "C", after a macro call with no ';'
        ])

    def test_max_fails_on_a_long_function_unless_allowed(self):
        body = "int Long() {\n" + "  ++x;\n" * 5 + "}\nint Short() { return 0; }\n"
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "long.cpp")
            allow = os.path.join(d, "allow.txt")
            with open(src, "w") as f:
                f.write(body)
            with open(allow, "w") as f:
                f.write("# none\n")
            script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "function_lengths.py")
            run = lambda *a: subprocess.run([sys.executable, script, *a], capture_output=True, text=True)
            refused = run("--max", "6", "--allow", allow, src)
            self.assertEqual(refused.returncode, 1)
            self.assertIn("Long has 7 lines", refused.stdout)
            self.assertNotIn("Short", refused.stdout)
            self.assertEqual(run("--max", "7", "--allow", allow, src).returncode, 0)
            with open(allow, "w") as f:
                f.write(src + " Long\n" + src + " Short\n")
            allowed = run("--max", "6", "--allow", allow, src)
            self.assertEqual(allowed.returncode, 0)
            # A listed function that is short enough is named so its line goes.
            self.assertIn("Short is no longer over 6 lines", allowed.stdout)
            listed = run("--top", "1", src)
            self.assertEqual(listed.stdout.split()[0:1], ["7"])
            self.assertEqual(len(listed.stdout.splitlines()), 1)


if __name__ == "__main__":
    unittest.main()
