// The QUIC module carries Android's BoringSSL, which exports OpenSSL's names
// without versions, while the executable has the system's OpenSSL loaded
// (libcurl -> libssh2 -> libcrypto.so.3). The dynamic linker's own record
// (LD_DEBUG=bindings) of a real run must show no symbol of one bound into
// the other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/process.h"

namespace tessaly {
namespace {

bool IsSystemOpenSsl(const std::string& file) {
  for (const char* name : {"/libcrypto.so.3", "/libssl.so.3", "/libssh2.so.1", "/libcurl-gnutls.so.4"})
    if (file.find(name) != std::string::npos) return true;
  return false;
}

bool IsModuleSide(const std::string& file) {
  return file.find("/android/") != std::string::npos || file.find("libtessaly_quic.so") != std::string::npos;
}

TEST(QuicModuleBindings, NoSymbolCrossesBetweenTheTwoTlsLibraries) {
  testsupport::TempDir dir;
  testsupport::RunOptions opt;
  opt.cwd = dir.path();
  opt.env = {{"LD_DEBUG", "bindings"}, {"LD_DEBUG_OUTPUT", dir.file("bindings")}};
  auto run = testsupport::RunProcess({testsupport::TessalyBin(), "call", "--quic-self-check"}, opt);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\"code\":0"), std::string::npos) << run.out;

  // "binding file FROM [n] to TO [n]: normal symbol `NAME' ..."
  const std::regex line(R"(binding file (\S+) \[\d+\] to (\S+) \[\d+\]: \w+ symbol `([^']+)')");
  size_t moduleToBoringSsl = 0, openSslInternal = 0;
  std::vector<std::string> crossings;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("bindings", 0) != 0) continue;
    std::ifstream in(entry.path());
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
      if (!std::regex_search(text, m, line)) continue;
      const std::string from = m[1], to = m[2];
      if (from.find("libtessaly_quic.so") != std::string::npos && to.find("/android/libssl.so.0") != std::string::npos)
        ++moduleToBoringSsl;
      if (from.find("/libssh2.so.1") != std::string::npos && to.find("/libcrypto.so.3") != std::string::npos)
        ++openSslInternal;
      if ((IsSystemOpenSsl(from) && IsModuleSide(to)) ||
          (IsModuleSide(from) &&
           (to.find("/libcrypto.so.3") != std::string::npos || to.find("/libssl.so.3") != std::string::npos)))
        crossings.push_back(text);
    }
  }
  // Both libraries were in use in this process...
  EXPECT_GT(moduleToBoringSsl, 0u);
  EXPECT_GT(openSslInternal, 0u);
  // ...and neither bound into the other.
  EXPECT_TRUE(crossings.empty()) << crossings.size() << " crossings, e.g. " << crossings.front();
  // The TLS configuration was made once, with its log lines.
  auto log = testsupport::ReadFile(dir.file("logs/tessaly.log"));
  EXPECT_NE(log.find("generateTLSConfig..."), std::string::npos);
  EXPECT_NE(log.find("generateTLSConfig FIN"), std::string::npos);
}

}  // namespace
}  // namespace tessaly
