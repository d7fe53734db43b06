// The remote tool's agentConfig.json: read leniently, written exactly.
#include "remote_tool/agent_config.h"

#include <cstdlib>

#include "harness/fuzz_target.h"

TESSALY_FUZZ_TARGET(agent_config) {
  using namespace tessaly::remote_tool;
  auto cfg = DecodeAgentConfig(std::string(tessaly::fuzz::Bytes(data, size)));
  (void)AgentConfigToJson(cfg.value);
  // Whatever was read is what is written back: the file we write must read
  // back to the same records (nothing lost on the next rewrite).
  const std::string written = EncodeAgentConfig(cfg.value);
  auto again = DecodeAgentConfig(written);
  if (again.err || EncodeAgentConfig(again.value) != written) std::abort();
  return 0;
}
