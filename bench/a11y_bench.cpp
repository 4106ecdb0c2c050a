// Times find_elements by role and name over a GTK application of about 1,000 accessible nodes beside pyatspi in a warm Python process.
//
// Starts a private desktop with at-spi2-core (the accessibility test fixture), the GTK fixture
// with 330 extra cells (a label and a button each), then alternates: one search through the
// AT-SPI backend, one by pyatspi's findAllDescendants in a Python process kept running (its
// first search not counted). Both look for the push button named "Open 329", hidden ones
// included, so both search the whole tree. Prints medians and the ratio.
// Usage: a11y_bench [runs]   (default 30)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "accessibility/a11y_desktop.h"
#include "support/context.h"
#include "talvane/platform/atspi_backend.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A child process with pipes to its standard input and output, for the warm reference.
struct Reference {
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;
};

Reference startReference(const std::vector<std::string>& argv) {
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) std::exit(1);
  Reference r;
  r.pid = ::fork();
  if (r.pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  r.in = ::fdopen(toChild[1], "w");
  r.out = ::fdopen(fromChild[0], "r");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  auto desktop = talvane::testing::A11yDesktop::Start();
  if (!desktop) return 1;
  auto app = desktop->StartFixture("gtk_fixture.py", {"330"});
  const int64_t pid = app.process->pid();

  auto backend = talvane::platform::NewAtspiBackend();
  const auto ctx = talvane::support::Context::Background();
  talvane::app::elementQuery query{.Role = "push button", .Name = "Open 329", .PID = pid, .IncludeHidden = true};
  // The application may still be building its tree; wait until the last button is there.
  for (int i = 0; i < 200; ++i) {
    auto found = backend->FindElements(ctx, query);
    if (found.ok() && found->Elements.size() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto whole = backend->ElementTree(ctx, pid, 50, true, true);
  size_t nodes = 0;
  std::function<void(const talvane::app::elementInfo&)> count = [&](const talvane::app::elementInfo& e) {
    ++nodes;
    for (const auto& c : e.Children) count(c);
  };
  if (whole.ok()) for (const auto& r : whole->Roots) count(r);

  Reference ref = startReference({"/usr/bin/python3", std::string(TALVANE_A11Y_BENCH_DIR) + "/a11y_reference.py",
                                  std::to_string(pid), "push button", "Open 329"});
  auto referenceOnce = [&](size_t* matches) {
    std::fputs("go\n", ref.in);
    std::fflush(ref.in);
    double us = 0;
    if (std::fscanf(ref.out, "%lf %zu", &us, matches) != 2) {
      std::fprintf(stderr, "the pyatspi reference failed\n");
      std::exit(1);
    }
    return us;
  };
  size_t refMatches = 0;
  referenceOnce(&refMatches);  // warm-up

  std::vector<double> ours, theirs;
  size_t ourMatches = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto found = backend->FindElements(ctx, query);
    ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!found.ok()) {
      std::fprintf(stderr, "find_elements failed: %s\n", found.error().Message().c_str());
      return 1;
    }
    ourMatches = found->Elements.size();
    theirs.push_back(referenceOnce(&refMatches));
  }
  std::fclose(ref.in);
  std::fclose(ref.out);
  std::printf("accessible nodes in the application: %zu (element_tree, depth 50, hidden included)\n", nodes);
  std::printf("%-44s %10s %8s\n", "search (push button named \"Open 329\")", "median ms", "matches");
  std::printf("%-44s %10.2f %8zu\n", "talvane find_elements (AT-SPI backend)", median(ours) / 1000, ourMatches);
  std::printf("%-44s %10.2f %8zu\n", "pyatspi findAllDescendants, warm process", median(theirs) / 1000, refMatches);
  std::printf("ratio talvane / pyatspi: %.3f over %d runs each\n", median(ours) / median(theirs), runs);
  return ourMatches == 1 && refMatches == 1 ? 0 : 1;
}
