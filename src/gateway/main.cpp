// main - the gateway's fixed run sequence.
//
// Every step returns a status; the first non-zero one ends the run through
// dvBadExit. PMD_PROGRAM_NAME is the deliverable's name (PMDORVAN or PMDORVN2).
#include <cstdio>
#include <cstdlib>

#include "bridge/address_table.h"
#include "config/gateway_config.h"
#include "config/initialize.h"
#include "flows/inbound.h"
#include "flows/outbound.h"
#include "flows/recovery.h"
#include "gateway/run.h"
#include "gateway/status.h"

#ifndef PMD_PROGRAM_NAME
#define PMD_PROGRAM_NAME "PMDORVAN"
#endif

namespace {

void step(dvStatus status) {
  if (status != dvOK) dvBadExit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::fputs(PMD_PROGRAM_NAME " V1.00 ", stdout);
  std::fputs("- batch mail gateway\n", stdout);
  std::fflush(stdout);

  step(dvCheckArgs(argc, argv));
  step(dvInitialize(argv));
  step(dvLoadTAT());
  step(dvOutboundRecovery());
  step(dvInboundRecovery());
  if (dvFlagSet(outboundEnabled)) step(dvOutboundMessages());
  if (dvFlagSet(inboundEnabled)) step(dvInboundMessages());
  step(dvLogStatistics());
  step(dvCleanup());
  std::exit(0);
}
