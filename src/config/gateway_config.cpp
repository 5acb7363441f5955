// gateway_config - the run-wide record.
#include "config/gateway_config.h"

GatewayConfig dvConfig;

std::string dvWorkPath(const std::string& name) { return dvConfig.tempDir + "/" + name; }
