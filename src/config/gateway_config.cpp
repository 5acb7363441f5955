// gateway_config - the run-wide record.
#include "config/gateway_config.h"

GatewayConfig dvConfig;

std::string dvWorkPath(const std::string& name) {
  // Made in one allocation: the flows ask for work paths several times a message.
  std::string path;
  path.reserve(dvConfig.tempDir.size() + 1 + name.size());
  path += dvConfig.tempDir;
  path += '/';
  path += name;
  return path;
}
