// Test page benchmark: the time from asking for a test page until the whole
// job has reached the printer, ours against CUPS's own.
//
//   ours:  `tessaly call printTestPage` (A4, 600 dpi, QR code and account)
//   CUPS:  `lp` of CUPS's own test page (/usr/share/cups/data/testprint)
//
// Both print to the same 600-dpi PCL queue of a private cupsd whose device
// is a raw sink on loopback; a run ends when the sink has the whole job.
// Medians of alternating runs; the ratio is ours ÷ CUPS (goal ≤ 1.0).
//
// Run it inside a private network namespace:
//   unshare --net -- sh -c 'ip link set lo up; bench_testpage [RUNS]'
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "support/cupsd.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testsupport::PrivateCupsd cupsd;
  if (!cupsd.ok()) {
    std::fprintf(stderr, "cupsd: %s\n", cupsd.error().c_str());
    return 1;
  }
  testsupport::RawSink sink;
  if (!sink.ok()) return 1;
  if (std::string e = testsupport::CreatePclQueue(cupsd, "bench", sink.uri(), {"PageSize=A4"}); !e.empty()) {
    std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  testsupport::TempDir work;
  auto env = cupsd.env();
  env["TMPDIR"] = work.path();
  const tessaly::Json params = {{"printerModel", "HP LaserJet Series PCL 4/5"},
                                {"printerName", "bench"},
                                {"printerPort", "127.0.0.1:9100"},
                                {"deviceId", "SN20261215"},
                                {"deviceKey", "bench-key"},
                                {"printerRemark", "benchmark"},
                                {"showQrCode", true},
                                {"showAccount", true}};

  size_t jobs = 0;
  // One job; its seconds until the sink has it, or a negative value on failure.
  auto timed = [&](const std::vector<std::string>& cmd) -> double {
    const auto t0 = Clock::now();
    auto r = testsupport::RunProcess(cmd, {.cwd = work.path(), .env = env, .timeout = 120s});
    if (r.status != 0) {
      std::fprintf(stderr, "%s failed: %s%s\n", cmd[0].c_str(), r.out.c_str(), r.err.c_str());
      return -1;
    }
    ++jobs;
    if (sink.waitForJobs(jobs, 120s).size() != jobs) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  const std::vector<std::string> ours = {testsupport::TessalyBin(), "call", "printTestPage", params.dump()};
  const std::vector<std::string> theirs = {"lp", "-d", "bench", "/usr/share/cups/data/testprint"};

  // Warm both paths once (filters, fonts, caches).
  if (timed(ours) < 0 || timed(theirs) < 0) return 1;
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    double x = timed(ours), y = timed(theirs);
    if (x < 0 || y < 0) return 1;
    a.push_back(x);
    b.push_back(y);
  }
  const double ma = median(a), mb = median(b);
  std::printf("test page job, A4 600 dpi PCL to a raw sink, median of %d runs\n", runs);
  std::printf("  tessaly printTestPage (QR code):  %.3f s\n", ma);
  std::printf("  lp CUPS test page:                %.3f s\n", mb);
  std::printf("ratio %.3f (goal <= 1.0)\n", mb > 0 ? ma / mb : 0.0);
  return 0;
}
