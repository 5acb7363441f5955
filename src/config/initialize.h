// initialize - read the configuration file into dvConfig.
#pragma once

#include "gateway/status.h"

// dvInitialize - clear dvConfig, store the passwords of argv[1] and argv[2], read
// the configuration file argv[3]; dvOK, or dvFAILURE after an error line.
dvStatus dvInitialize(char** argv);
