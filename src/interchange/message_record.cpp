// message_record - read message headings and file items, write the wrapper.
//
// The readers never look for the end of a message: they read from its message
// line to their own stop line or to the end of the file. Values are kept whole.
#include "interchange/message_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/symbol_table.h"
#include "gateway/files.h"
#include "gateway/log.h"
#include "interchange/tagged_line.h"
#include "interchange/temp_file.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The name is the first word of a file item value: leading blanks and tabs
// passed over, then up to a space, CR or LF (a tab does not end it).
std::string firstWord(const std::string& value) {
  std::size_t start = 0;
  while (start < value.size() && isBlank(value[start])) ++start;
  std::size_t end = value.find_first_of(" \r\n", start);
  if (end == std::string::npos) end = value.size();
  return value.substr(start, end - start);
}

// Wrapper lines 1 to 11; false after the error line of dvPutLine.
bool putWrapperHead(std::FILE* import, TATentry* entry, const std::string& archive) {
  struct Line {
    std::int16_t id;
    const char* value;
  };
  const Line lines[] = {
      {dvID_MESSAGE, nullptr},
      {dvID_FROM, dvConfig.fromAddr.c_str()},
      {dvID_DATE, dvConfig.msgDate.c_str()},
      {dvID_TO, entry->addr.c_str()},
      {dvID_PRIORITY, dvConfig.msgPriority.c_str()},
      {dvID_SUBJECT, dvConfig.subjectString.c_str()},
      {dvID_CONTENTS, nullptr},
      {dvID_FILE_ITEM, archive.c_str()},
      {dvID_TEXT_ITEM, nullptr},
      {dvID_ORIGINAL_FROM, dvConfig.msgFrom.c_str()},
      {dvID_ORIG_HEADINGS, nullptr},
  };
  for (const Line& line : lines) {
    if (dvPutLine(import, line.id, line.value) != dvOK) return false;
  }
  return true;
}

// The headings export read whole into *text in one pass: the parse and the
// copy both read it from memory, so the file is read once and can go at once.
bool readHeadings(const std::string& headingFile, std::string* text) {
  const int fd = ::open(headingFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return n == 0;
    }
    text->append(buf, static_cast<std::size_t>(n));
  }
}

// Writes the whole wrapper over the start of the import file in one write,
// cuts off what a longer wrapper before it left (dvConfig.impFileLength tells
// how long the file is, when the outbound flow knows it) and syncs it.
bool putWrapper(std::FILE* import, const char* wrapper, std::size_t size) {
  const int fd = std::fflush(import) == 0 ? fileno(import) : -1;
  if (fd < 0) return false;
  off_t length = dvConfig.impFileLength;
  if (length < 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    length = st.st_size;
  }
  dvConfig.impFileLength = -1;  // known again once the file is cut and synced
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, wrapper + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  const off_t end = static_cast<off_t>(size);
  if ((length > end && ::ftruncate(fd, end) != 0) || ::fdatasync(fd) != 0) return false;
  dvConfig.impFileLength = end;
  return true;
}

// The wrapper is put together in memory through one stream and one buffer
// kept for the run, so that a message allocates and clears no buffer of its
// own: the stream appends what it is given to wrapperText.
std::string wrapperText;

ssize_t appendToWrapper(void* /*cookie*/, const char* data, std::size_t size) {
  wrapperText.append(data, size);
  return static_cast<ssize_t>(size);
}

std::FILE* wrapperStream() {
  static std::FILE* const stream = ::fopencookie(
      nullptr, "w", cookie_io_functions_t{nullptr, appendToWrapper, nullptr, nullptr});
  return stream;
}

}  // namespace

dvStatus dvSkiptoItem(std::FILE* stream, std::int16_t id) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvSkiptoItem()");
  std::int16_t got = 0;
  std::string value;
  for (;;) {
    dvStatus s = dvGetLine(stream, &got, &value);
    if (s == dvEOF) return dvEOF;
    if (s != dvOK) return dvFAILURE;
    if (got == id) break;
  }
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvSkiptoItem()");
  return dvOK;
}

dvStatus dvParseOneMessage(std::FILE* stream) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvParseOneMessage()");
  dvStatus s = dvSkiptoItem(stream, dvID_MESSAGE);
  if (s != dvOK) return s;
  dvConfig.msgPriority.clear();
  std::int16_t id = 0;
  std::string value;
  for (bool done = false; !done;) {
    s = dvGetLine(stream, &id, &value);
    if (s == dvEOF) break;
    if (s != dvOK) return s;
    switch (id) {
      case dvID_DATE: dvConfig.msgDate = value; break;
      case dvID_FROM: dvConfig.msgFrom = value; break;
      case dvID_PRIORITY:
        dvConfig.msgPriority = value;
        done = true;
        break;
      case dvID_MSGNUM:
        dvConfig.msgNumber = value;
        done = dvFlagSet(inboundParsing);
        break;
      default: break;
    }
  }
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvParseOneMessage()");
  return dvOK;
}

dvStatus dvGetFileItem(std::FILE* stream, std::string* name) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvGetFileItem()");
  dvConfig.flags &= static_cast<std::uint8_t>(~origFromSeen);
  std::string fileItem;  // the last file item value; stays empty without one
  std::int16_t id = 0;
  for (bool done = false; !done;) {
    dvStatus s = dvGetLine(stream, &id, name);
    if (s == dvEOF) break;
    if (s != dvOK) return s;
    switch (id) {
      case dvID_FILE_ITEM: fileItem = *name; break;
      case dvID_FROM: dvConfig.fromAddr = *name; break;
      case dvID_ORIGINAL_FROM:
        dvConfig.flags |= origFromSeen;
        done = true;
        break;
      default: break;
    }
  }
  if (!dvFlagSet(origFromSeen)) return dvFAILURE;
  // A wrapper without a file item line gives the empty name, which every
  // caller refuses before it builds a path from it.
  *name = firstWord(fileItem);
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvGetFileItem()");
  return dvOK;
}

dvStatus dvCopyFile(std::FILE* source, std::FILE* destination) {
  dvLogLine(dvLOG_TRACE, ">>>> Entry->    dvCopyFile()");
  if (std::fseek(source, 0, SEEK_SET) != 0) {
    dvLogError("dvCopyFile-> Failed while rewinding Source File: %s", std::strerror(errno));
    return dvFAILURE;
  }
  std::clearerr(source);
  // Whole lines, however long: a line is never cut into two quoted pieces.
  // Every quoted line ends in LF, also one that ended in CR LF or in nothing
  // at all, so that the lines written after the copy stand on their own.
  std::string line;
  std::string quoted;  // one buffer for every line of the copy
  TextLine got;
  while ((got = readTextLine(source, &line)) == TextLine::kRead) {
    quoted.assign("> ");
    quoted += line;
    if (quoted.back() != '\n') quoted += '\n';
    if (std::fwrite(quoted.data(), 1, quoted.size(), destination) != quoted.size()) {
      dvLogError("dvCopyFile-> Failed while writing file: %s", std::strerror(errno));
      return dvFAILURE;
    }
  }
  if (got == TextLine::kError) {
    dvLogError("dvCopyFile-> Failed while reading Source File: %s", std::strerror(errno));
    return dvFAILURE;
  }
  dvLogLine(dvLOG_TRACE, "<<<< Exit <-    dvCopyFile()");
  return dvOK;
}

dvStatus dvWriteWrapper(std::FILE* import, TATentry* entry, const std::string& headingFile,
                        std::string* archive) {
  std::string headingText;
  if (!readHeadings(headingFile, &headingText)) {
    dvLogError("dvPutOneMessage-> Failed to open expHeadingFile: %s: %s", headingFile.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  // The stream reads through a buffer of its own, not one it allocates and
  // frees for every message.
  char headingBuffer[4096];
  FileStream headings(::fmemopen(headingText.data(), headingText.size(), "r"));
  if (headings) std::setvbuf(headings.get(), headingBuffer, _IOFBF, sizeof headingBuffer);
  if (!headings) {
    dvLogError("dvPutOneMessage-> Failed to open expHeadingFile: %s: %s", headingFile.c_str(),
               std::strerror(errno));
    return dvFAILURE;
  }
  if (dvParseOneMessage(headings.get()) == dvEOF) {
    dvLogError("dvPutOneMessage-> dvParseOneMessage() retVal == dvEOF");
  }
  // Read whole already: the heading file goes before anything is written.
  if (!dvUnlinkOrLog(headingFile, "dvPutOneMessage", "exp heading file")) return dvFAILURE;
  if (dvCreateTempFile(archive, "exp") != dvOK) return dvFAILURE;

  // The whole wrapper is written and on disk before the archive export takes
  // the message out of its queue: a run that dies after that export leaves
  // an IMPFILE that names the archive, which the next run's recovery imports.
  // It is put together in memory and written in one piece.
  std::FILE* wrapper = wrapperStream();
  if (wrapper == nullptr || std::fflush(wrapper) != 0) {
    dvLogError("dvPutOneMessage-> Failed to flush impFile before the archive export: %s",
               std::strerror(errno));
    return dvFAILURE;
  }
  wrapperText.clear();
  std::clearerr(wrapper);
  const bool built =
      putWrapperHead(wrapper, entry, *archive) && dvCopyFile(headings.get(), wrapper) == dvOK;
  const bool flushed = std::fflush(wrapper) == 0 && std::ferror(wrapper) == 0;
  const bool put = built && flushed && putWrapper(import, wrapperText.data(), wrapperText.size());
  const int err = errno;
  if (!built) return dvFAILURE;
  if (!put) {
    dvLogError("dvPutOneMessage-> Failed to flush impFile before the archive export: %s",
               std::strerror(err));
    return dvFAILURE;
  }
  // A new IMPFILE's name reaches the disk before the first archive export
  // that it must outlive.
  if (dvConfig.impDirUnsynced) {
    if (!dvSyncDirectory(dvConfig.tempDir)) {
      dvLogError("dvPutOneMessage-> Failed to sync the folder of impFile: %s: %s",
                 dvConfig.tempDir.c_str(), std::strerror(errno));
      return dvFAILURE;
    }
    dvConfig.impDirUnsynced = false;
  }
  return dvOK;
}

bool dvPlainFileName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find("..") == std::string::npos;
}
