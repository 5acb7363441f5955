// undelivered - return the mail system's undeliverable file as one notice.
#pragma once

#include "gateway/status.h"

// dvUndeliveredMessages - turn PELMAR.UND into a notice and import it;
// 0, 2 when the notice is undeliverable itself, 101, or a status.
dvStatus dvUndeliveredMessages();
