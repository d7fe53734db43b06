#pragma once
// Small helpers shared by the benches: five-figure summaries of repeated
// runs, the machine's load beside each figure, and CPU time of processes.
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace benchstats {

// The 1-minute load average, as /proc/loadavg shows it.
inline double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

// User + system CPU seconds of this process (all its threads) or of its
// waited-for children; SystemSeconds only the part spent in the kernel.
inline double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
inline double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}
inline double SystemSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return Seconds(ru.ru_stime);
}

// User + system CPU seconds of a running process, from /proc/PID/stat.
inline double CpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is 3rd, utime the 14th and stime the 15th of the whole line.
  std::vector<std::string> f;
  std::string cur;
  for (size_t i = close + 2; i < text.size(); ++i) {
    if (text[i] == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  if (f.size() < 13) return 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / tick;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), med, v.back()};
}

// One figure measured for ours and the peer in the same runs, pairwise.
struct Row {
  std::string name;
  std::vector<double> ours, peer, load;

  void add(double o, double p, double l) {
    ours.push_back(o);
    peer.push_back(p);
    load.push_back(l);
  }
  std::vector<double> ratios() const {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) r.push_back(peer[i] > 0 ? ours[i] / peer[i] : 0);
    return r;
  }
};

inline void PrintHeader(const char* ours, const char* peer) {
  std::printf("%-46s %-23s %-23s %-17s %s\n", "figure (min / median / max)", ours, peer, "ratio ours/peer", "load");
}

inline void PrintRow(const Row& r, int precision = 1) {
  auto o = SpreadOf(r.ours), p = SpreadOf(r.peer), q = SpreadOf(r.ratios()), l = SpreadOf(r.load);
  char a[64], b[64], c[64], d[64];
  std::snprintf(a, sizeof a, "%.*f/%.*f/%.*f", precision, o.min, precision, o.median, precision, o.max);
  std::snprintf(b, sizeof b, "%.*f/%.*f/%.*f", precision, p.min, precision, p.median, precision, p.max);
  std::snprintf(c, sizeof c, "%.2f/%.2f/%.2f", q.min, q.median, q.max);
  std::snprintf(d, sizeof d, "%.0f-%.0f", l.min, l.max);
  std::printf("%-46s %-23s %-23s %-17s %s\n", r.name.c_str(), a, b, c, d);
  std::fflush(stdout);
}

// Each run's figures, for the record.
inline void PrintRuns(const Row& r) {
  std::printf("  runs of %s:", r.name.substr(r.name.find_first_not_of(' ')).c_str());
  for (size_t i = 0; i < r.ours.size(); ++i) std::printf(" [%.2f %.2f load %.1f]", r.ours[i], r.peer[i], r.load[i]);
  std::printf("\n");
}

}  // namespace benchstats
