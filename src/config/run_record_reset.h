// run_record_reset - for tests: the run record as a new run finds it.
#pragma once

#include "config/gateway_config.h"

// RunRecordReset - dvConfig set to a fresh GatewayConfig when the guard is
// made and again when it goes, so that no test sees what another one left
// (a fixture's member: from before SetUp to after TearDown). It closes no
// stream the record names: the test that opened one closes it.
class RunRecordReset {
 public:
  RunRecordReset() { dvConfig = GatewayConfig{}; }
  ~RunRecordReset() { dvConfig = GatewayConfig{}; }
  RunRecordReset(const RunRecordReset&) = delete;
  RunRecordReset& operator=(const RunRecordReset&) = delete;
};
