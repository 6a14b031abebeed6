// The application with a page hook, for the tests and benchmarks that drive
// its pages: QUORVALENT_TEST_PAGE_HOOK names a script added to every
// application page. The program users run reads no such setting.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/desktop_app.h"

int main(int argc, char** argv) {
  qv::DesktopRunOptions options;
  if (const char* hook = std::getenv("QUORVALENT_TEST_PAGE_HOOK"); hook && *hook) {
    std::ifstream in(hook, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "page hook not readable: %s\n", hook);
      return 2;
    }
    options.page_hook_script = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return qv::desktop_main(argc, argv, options);
}
