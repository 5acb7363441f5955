// outbound - wrap every message queued for a remote post office and import it.
//
// dvOutboundMessages never ends the process: a failed notice for
// undeliverable mail fails the step (101), and main ends the run.
#pragma once

#include <cstdio>

#include "config/gateway_config.h"
#include "gateway/status.h"

// dvOutboundMessages - empty every entry's queue; 0, 101 or a utility's status.
dvStatus dvOutboundMessages();

// dvPutOneMessage - export the headings of the next message queued for
// entry, write its wrapper into import (dvWriteWrapper), then export the
// message in archive form; dvOK with dvConfig.expFileName set to the
// archive, the export's status, or dvFAILURE. The wrapper is complete and on
// disk before the archive export takes the message out of its queue.
dvStatus dvPutOneMessage(std::FILE* import, TATentry* entry);
