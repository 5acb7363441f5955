// po_archive - writing and reading the archive form.
#include "po_archive.h"

#include "po_base.h"
#include "po_files.h"
#include "po_lines.h"

namespace {

int writeFail() { return poFail(poFAILED, poKindOfErrno(errno), "cannot write the archive file"); }

int writeOne(poStore* store, std::FILE* out, const poMessage& m) {
  const poHead& h = m.head;
  bool ok = poPutLine(out, "message", "");
  if (!h.origin.empty()) ok = ok && poPutLine(out, "origin", h.origin);
  ok = ok && poPutLine(out, "from", h.from);
  for (const poRecipient& r : h.rcpts) ok = ok && poPutLine(out, r.kind.c_str(), r.addr);
  ok = ok && poPutLine(out, "subject", h.subject) && poPutLine(out, "date", h.date) &&
       poPutLine(out, "Priority", h.priority) && poPutLine(out, "status", h.status);
  for (const std::string& e : m.envelope) ok = ok && poPutLine(out, "envelope", e);
  ok = ok && poPutLine(out, "contents", "");
  if (!ok) return writeFail();
  std::vector<poItem> items;
  if (int rc = poItems(store, m.bodyId, &items)) return rc;
  for (const poItem& it : items) {
    std::string size = std::to_string(it.size);
    ok = it.kind == "text" ? poPutLine(out, "text item", size)
                           : poPutLine(out, "file item", size + " " + it.name);
    if (!ok) return writeFail();
    if (int rc = poCopyItem(store, it.id, out, "the archive file")) return rc;
    if (std::fputc('\n', out) == EOF) return writeFail();
  }
  return poPutLine(out, "end", "message") ? poOK : writeFail();
}

// Reads one header line, refusing runaway lines of a damaged file.
bool readHeader(std::FILE* in, poLine* line) {
  std::string raw;
  int c;
  bool any = false;
  while ((c = std::getc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (raw.size() >= poMAX_HEADING) return false;
    raw.push_back(static_cast<char>(c));
  }
  if (!any) return false;
  *line = poSplitLine(raw);
  return true;
}

// An attachment name as the store keeps it: plain (no '/', no "..", no
// leading '.', printable, no blank), as every entry point makes it.
bool goodName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos && poPlainName(name) == name;
}

class Reader {
 public:
  Reader(poStore* store, std::FILE* in, const std::string& path)
      : store_(store), in_(in), path_(path) {}
  int run(const std::function<int(const poArchived&)>& sink);

 private:
  int bad(const std::string& why) {
    return poFail(poFAILED, "malformed archive " + path_ + ": " + why);
  }
  int readMessage(poArchived* msg);
  long countItems();
  int readItems(poArchived* msg);
  int readBytes(poItemWriter* w, std::int64_t size);
  poStore* store_;
  std::FILE* in_;
  std::string path_;
};

int Reader::run(const std::function<int(const poArchived&)>& sink) {
  poLine line;
  if (!readHeader(in_, &line) || line.raw != poARCHIVE_MAGIC) return bad("no archive line");
  for (;;) {
    if (!readHeader(in_, &line)) return bad("ends before \"end: archive\"");
    if (poIs(line, "end") && line.value == "archive") break;
    if (!poIs(line, "message")) return bad("expected a message line, found \"" + line.raw + "\"");
    poArchived msg;
    if (int rc = readMessage(&msg)) return rc;
    if (int rc = sink(msg)) return rc;
  }
  if (std::getc(in_) != EOF) return bad("data after \"end: archive\"");
  return poOK;
}

int Reader::readMessage(poArchived* msg) {
  poLine line;
  poHead& h = msg->head;
  for (;;) {
    if (!readHeader(in_, &line)) return bad("a message ends inside its headings");
    if (poIs(line, "contents")) break;
    if (poIs(line, "from")) h.from = line.value;
    else if (poIs(line, "to")) h.rcpts.push_back({"to", line.value});
    else if (poIs(line, "cc")) h.rcpts.push_back({"cc", line.value});
    else if (poIs(line, "bcc")) h.rcpts.push_back({"bcc", line.value});
    else if (poIs(line, "subject")) h.subject = line.value;
    else if (poIs(line, "date")) h.date = line.value;
    else if (poIs(line, "Priority")) h.priority = line.value;
    else if (poIs(line, "status")) h.status = line.value;
    else if (poIs(line, "envelope")) msg->envelope.push_back(line.value);
    else if (poIs(line, "origin")) {
      poOrigin o;
      if (!poParseOrigin(line.value, &o)) return bad("bad origin \"" + line.value + "\"");
      h.origin = line.value;
    } else return bad("unexpected heading line \"" + line.raw + "\"");
  }
  // A message of an older archive has no origin: it gets one of this store.
  if (int rc = poNewBody(store_, h, &msg->bodyId)) return rc;
  if (h.origin.empty()) {
    if (int rc = poBodyOrigin(store_, msg->bodyId, &h.origin)) return rc;
  }
  return readItems(msg);
}

// The line that opens an item: its kind, name and size; "" or what is wrong.
std::string itemLine(const poLine& line, std::string* kind, std::string* name, std::int64_t* size) {
  std::string sizeText = line.value;
  if (poIs(line, "text item")) {
    *kind = "text";
  } else if (poIs(line, "file item")) {
    *kind = "file";
    std::size_t sp = line.value.find(' ');
    if (sp == std::string::npos) return "file item without a name";
    sizeText = line.value.substr(0, sp);
    *name = line.value.substr(sp + 1);
    if (!goodName(*name)) return "attachment name \"" + *name + "\" is not a plain name";
  } else {
    return "unexpected item line \"" + line.raw + "\"";
  }
  *size = 0;
  if (sizeText != "0" && !poParseCount(sizeText, size)) return "bad item size";
  return "";
}

// The number of items of the message whose items start where the file
// stands, told by their lines alone (their bytes are sought over), the file
// put back where it was; -1 when it cannot be told (the reading proper
// then finds what is wrong), -2 when the file cannot be put back.
long Reader::countItems() {
  const off_t start = ::ftello(in_);
  if (start < 0) return -1;
  long n = 0;
  poLine line;
  for (;;) {
    if (!readHeader(in_, &line)) {
      n = -1;
      break;
    }
    if (poIs(line, "end") && line.value == "message") break;
    std::string kind, name;
    std::int64_t size = 0;
    if (!itemLine(line, &kind, &name, &size).empty() ||
        ::fseeko(in_, static_cast<off_t>(size) + 1, SEEK_CUR) != 0) {
      n = -1;
      break;
    }
    ++n;
  }
  std::clearerr(in_);
  return ::fseeko(in_, start, SEEK_SET) == 0 ? n : -2;
}

int Reader::readItems(poArchived* msg) {
  // The digest of the contents is made as the items are stored, from the
  // bytes that reach the store: no second read of them.
  const long count = countItems();
  if (count == -2) return bad("cannot read on after its headings");
  poSha256 digest;
  if (count >= 0) poDigestHeadings(&digest, msg->head, static_cast<std::size_t>(count));
  poLine line;
  for (int seq = 0;; ++seq) {
    if (!readHeader(in_, &line)) return bad("a message ends inside its items");
    if (poIs(line, "end") && line.value == "message") {
      if (count == seq) msg->digest = digest.hex();
      return poOK;
    }
    std::string kind, name;
    std::int64_t size = 0;
    std::string wrong = itemLine(line, &kind, &name, &size);
    if (!wrong.empty()) return bad(wrong);
    poItemWriter w;
    if (int rc = w.begin(store_, msg->bodyId, seq, kind, name)) return rc;
    if (count >= 0) {
      poDigestItem(&digest, kind, name, size);
      w.alsoInto(&digest);
    }
    if (int rc = readBytes(&w, size)) return rc;
    if (int rc = w.finish()) return rc;
    if (std::getc(in_) != '\n') return bad("an item is not followed by its line end");
  }
}

int Reader::readBytes(poItemWriter* w, std::int64_t size) {
  // A large item of an archive in a file is copied from the file itself.
  off_t at = size > poFILE_ITEM_OVER ? ::ftello(in_) : -1;
  if (at >= 0) {
    std::int64_t copied = 0;
    if (int rc = w->copyFrom(::fileno(in_), at, size, "archive " + path_, &copied)) return rc;
    if (copied != size) return bad("an item ends early");
    if (::fseeko(in_, at + size, SEEK_SET) != 0) return bad("cannot read on after an item");
    return poOK;
  }
  poBuffer buf(poCHUNK);
  while (size > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size, poCHUNK));
    std::size_t got = std::fread(buf.data(), 1, want, in_);
    if (got != want) return bad("an item ends early");
    if (int rc = w->write(buf.data(), got)) return rc;
    size -= static_cast<std::int64_t>(got);
  }
  return poOK;
}

}  // namespace

int poWriteArchive(poStore* store, std::FILE* out, const std::vector<poMessage>& msgs) {
  if (std::fputs(poARCHIVE_MAGIC, out) == EOF || std::fputc('\n', out) == EOF) return writeFail();
  for (const poMessage& m : msgs) {
    if (int rc = writeOne(store, out, m)) return rc;
  }
  return poPutLine(out, "end", "archive") ? poOK : writeFail();
}

bool poIsArchive(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string line;
  bool got = poReadLine(f, &line);
  std::fclose(f);
  return got && line == poARCHIVE_MAGIC;
}

int poReadArchive(poStore* store, std::FILE* in, const std::string& path,
                  const std::function<int(const poArchived&)>& sink) {
  Reader r(store, in, path);
  return r.run(sink);
}

bool poArchiveOrigin(std::FILE* in, std::string* origin) {
  origin->clear();
  long at = std::ftell(in);
  // Short lines only: the file may be any attachment, and only the first
  // three lines of an archive matter.
  auto shortLine = [in](poLine* line) {
    std::string raw;
    int c;
    while ((c = std::getc(in)) != EOF && c != '\n') {
      if (raw.size() >= 200) return false;
      raw.push_back(static_cast<char>(c));
    }
    if (c == EOF) return false;
    *line = poSplitLine(raw);
    return true;
  };
  poLine line;
  bool found = shortLine(&line) && line.raw == poARCHIVE_MAGIC && shortLine(&line) &&
               poIs(line, "message") && shortLine(&line) && poIs(line, "origin");
  poOrigin o;
  if (found && poParseOrigin(line.value, &o)) *origin = line.value;
  std::clearerr(in);
  return std::fseek(in, at, SEEK_SET) == 0;
}
