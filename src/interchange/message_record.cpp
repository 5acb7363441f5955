// message_record - not built yet.
#include "interchange/message_record.h"
dvStatus dvParseOneMessage(std::FILE*) { return dvFAILURE; }
dvStatus dvSkiptoItem(std::FILE*, std::int16_t) { return dvFAILURE; }
dvStatus dvGetFileItem(std::FILE*, std::string*) { return dvFAILURE; }
dvStatus dvPutOneMessage(std::FILE*, TATentry*) { return dvFAILURE; }
dvStatus dvCopyFile(std::FILE*, std::FILE*) { return dvFAILURE; }
