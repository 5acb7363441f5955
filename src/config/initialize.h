// initialize - read the configuration file into dvConfig.
//
// Neither function ends the process: main ends the run through dvBadExit
// when one of them fails.
#pragma once

#include "gateway/status.h"

// dvInitialize - clear dvConfig, store the passwords of argv[1] and argv[2], read
// the configuration file argv[3]; dvOK, or dvFAILURE after an error line.
dvStatus dvInitialize(char** argv);

// checkTempDir - dvOK when the configuration named a tempDir; dvFAILURE after
// an error line naming the key and the file when it is missing or empty (the
// work files would be written into "/"). Called after dvInitialize, before
// any work file is touched; a helper of our own, without trace lines.
dvStatus checkTempDir(const char* configFileName);
