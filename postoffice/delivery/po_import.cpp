// po_import - IMPORT's reader: every message of an interchange file (tagged
// lines, or the archive form that EXPORT writes) delivered into a post office.
// The program IMPORT (po_import_main.cpp) is only its entry point.
#include "po_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "po_archive.h"
#include "po_base.h"
#include "po_files.h"
#include "po_lines.h"
#include "po_once.h"
#include "po_route.h"
#include "po_store.h"

namespace {

constexpr const char* kUndName = "PELMAR.UND";

struct Undelivered {
  poHead head;
  std::int64_t bodyId = 0;
  std::vector<std::string> addrs;
  std::string file;          // the file item of its record: a file that holds the message
  std::string originalFrom;  // the wrapped sender, when the message is a wrapper
};

int usage(const std::string& why) {
  return poFail(poFAILED, why +
                              " (usage: IMPORT post-office-name password post-office-dir "
                              "@file [NAME/n])");
}

// Reads the tagged-line form: "message" opens a record, heading lines follow,
// "contents" and then items; a text item runs to the next item line, the next
// empty "message" line or the end of the file, so tagged-looking text stays text.
class TaggedReader {
 public:
  // sink gets each message with its identity key: "copy:" and the origin of
  // the archive its first archive file item holds, or "" (a message new to
  // the mail system); and with a key, the digest of that archive: a wrapper
  // or notice that the gateway makes again carries the same copy, under
  // another date and file name.
  using Sink =
      std::function<int(const poHead&, std::int64_t, const std::string&, const std::string&)>;
  TaggedReader(poStore* store, std::FILE* in, const std::string& path, Sink sink)
      : store_(store), in_(in), path_(path), dir_(poDirOf(path)), sink_(std::move(sink)) {}
  int run();

 private:
  enum State { kOutside, kHeadings, kItems, kText };
  int bad(const std::string& why) {
    return poFail(poFAILED, "malformed interchange file " + path_ + ", line " +
                                std::to_string(lineNo_) + ": " + why);
  }
  int line(const poLine& l);
  int heading(const poLine& l);
  int item(const poLine& l);
  int makeBody();
  int attach(const std::string& value);
  int endText();
  int endMessage();

  poStore* store_;
  std::FILE* in_;
  std::string path_, dir_;
  Sink sink_;
  State state_ = kOutside;
  std::string key_, digest_;
  long lineNo_ = 0;
  poHead head_;
  bool haveFrom_ = false;
  std::int64_t bodyId_ = 0;
  int seq_ = 0;
  poItemWriter text_;
};

int TaggedReader::run() {
  std::string raw;
  while (poReadLine(in_, &raw)) {
    ++lineNo_;
    if (int rc = line(poSplitLine(raw))) return rc;
  }
  if (std::ferror(in_)) return poFail(poFAILED, "cannot read " + path_);
  return endMessage();
}

int TaggedReader::line(const poLine& l) {
  if (state_ == kText) {
    bool ends = l.atColumn0 && (poIs(l, "file item") || poIs(l, "text item") ||
                                (poIs(l, "message") && l.value.empty()));
    if (!ends) {
      std::string text = l.raw + "\n";
      return text_.write(text.data(), text.size());
    }
    if (int rc = endText()) return rc;
  }
  if (l.blank) return poOK;
  if (poIs(l, "message")) {
    if (int rc = endMessage()) return rc;
    head_ = poHead();
    haveFrom_ = false;
    key_.clear();
    digest_.clear();
    bodyId_ = 0;
    seq_ = 0;
    state_ = kHeadings;
    return poOK;
  }
  if (state_ == kOutside) return bad("expected a \"message\" line, found \"" + l.raw + "\"");
  if (!l.tagged) return bad("not a tagged line: \"" + l.raw + "\"");
  if (state_ == kHeadings) return heading(l);
  return item(l);
}

int TaggedReader::heading(const poLine& l) {
  if (l.raw.size() >= poMAX_HEADING) return bad("a heading line of 16 MiB or more");
  if (poIs(l, "from")) {
    head_.from = l.value;
    haveFrom_ = true;
  } else if (poIs(l, "to") || poIs(l, "cc") || poIs(l, "bcc")) {
    std::string kind = poIs(l, "to") ? "to" : poIs(l, "cc") ? "cc" : "bcc";
    head_.rcpts.push_back({kind, l.value});
  } else if (poIs(l, "subject")) {
    head_.subject = l.value;
  } else if (poIs(l, "date")) {
    head_.date = l.value;
  } else if (poIs(l, "Priority")) {
    head_.priority = l.value;
  } else if (poIs(l, "status")) {
    head_.status = l.value;
  } else if (poIs(l, "contents")) {
    if (int rc = makeBody()) return rc;
    state_ = kItems;
  } else if (poIs(l, "file item") || poIs(l, "text item")) {
    if (int rc = makeBody()) return rc;
    state_ = kItems;
    return item(l);
  }
  // Any other heading line (msg#, *to, keywords of other systems) is passed over.
  return poOK;
}

int TaggedReader::item(const poLine& l) {
  if (poIs(l, "file item")) return attach(l.value);
  if (poIs(l, "text item")) {
    if (int rc = text_.begin(store_, bodyId_, seq_++, "text", "")) return rc;
    state_ = kText;
    return poOK;
  }
  return bad("expected a \"file item\" or \"text item\" line, found \"" + l.raw + "\"");
}

int TaggedReader::makeBody() {
  if (!haveFrom_) return bad("the message has no \"from\" line before its contents");
  if (head_.date.empty()) head_.date = poNowDate();
  return poNewBody(store_, head_, &bodyId_);
}

// A path that climbs out through a ".." component.
bool climbs(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (path.compare(start, slash - start, "..") == 0 && slash - start == 2) return true;
    start = slash + 1;
  }
  return false;
}

std::string realPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return "";
  std::string out = r;
  std::free(r);
  return out;
}

// A file item is attached only from the directory of the import file or
// from the directory TMP names: a file item of a message from outside may
// name any path, and whatever it names is mailed on.
bool inAllowedDir(const std::string& importDir, const std::string& real) {
  std::string dir = poDirOf(real);
  std::string own = realPath(importDir);
  if (!own.empty() && dir == own) return true;
  const char* tmp = std::getenv("TMP");
  if (!tmp || !*tmp) return false;
  std::string t = realPath(tmp);
  return !t.empty() && dir == t;
}

int TaggedReader::attach(const std::string& value) {
  if (value.empty()) return bad("a \"file item\" line names no file");
  std::string file = value[0] == '/' ? value : dir_ + "/" + value;
  std::string base = poBaseName(value);
  if (base.empty() || base == "." || base == "..") {
    return bad("\"" + value + "\" does not name a file");
  }
  // Attachment names are kept plain, so that every export can carry them.
  std::string name = poPlainName(base);
  std::string refused = "file item \"" + value + "\" of " + path_ +
                        " lies outside the import file's directory and TMP: refused";
  if (climbs(value)) return poFail(poFAILED, refused);
  std::string real = realPath(file);
  if (real.empty()) return bad("file item names a missing file: " + file);
  if (!inAllowedDir(dir_, real)) return poFail(poFAILED, refused);
  // Opened without waiting: a FIFO or a device in its place is refused at once.
  int fd = -1;
  std::int64_t size = 0;
  poFileProblem problem = poFileProblem::kNone;
  if (poOpenFileItem(real, &fd, &size, &problem) != poOK) {
    if (problem == poFileProblem::kMissing) return bad("file item names a missing file: " + file);
    return bad("file item " + poLastError());
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    return bad("cannot open the file item " + file);
  }
  // A wrapper or a notice carries a copy of a message in archive form: that
  // copy's identity is the identity of the message that carries it, and
  // the copy's bytes are its contents.
  bool copy = false;
  if (key_.empty()) {
    std::string origin;
    if (!poArchiveOrigin(f, &origin)) {
      std::fclose(f);
      return poFail(poFAILED, "cannot read the file item " + file);
    }
    copy = !origin.empty();
    if (copy) key_ = "copy:" + origin;
  }
  poItemWriter w;
  int rc = w.begin(store_, bodyId_, seq_++, "file", name);
  // The rest is read from the descriptor, from where the stream stands.
  off_t at = ::ftello(f);
  std::int64_t copied = 0;
  if (rc == poOK && at < 0) rc = poFail(poFAILED, "cannot read the file item " + file);
  if (rc == poOK) rc = w.copyFrom(fd, at, -1, "the file item " + file, &copied);
  // The copy's digest is that of the whole file: the item's own, made from
  // the bytes as they reached the store, when the item holds it from its start.
  if (rc == poOK && copy) {
    if (at == 0) digest_ = w.sha256();
    else rc = poFileDigest(fd, "the file item " + file, &digest_);
  }
  std::fclose(f);
  return rc ? rc : w.finish();
}

int TaggedReader::endText() {
  state_ = kItems;
  return text_.finish();
}

int TaggedReader::endMessage() {
  if (state_ == kText) {
    if (int rc = endText()) return rc;
  }
  if (state_ == kOutside) return poOK;
  if (bodyId_ == 0) {
    if (int rc = makeBody()) return rc;
  }
  if (head_.rcpts.empty()) return bad("the message that ends here has no recipient");
  state_ = kOutside;
  return sink_(head_, bodyId_, key_, digest_);
}

// The value of an "original_from" line that opens the first text item.
int findOriginalFrom(poStore* store, Undelivered* u) {
  std::string first;
  if (int rc = poFirstTextLine(store, u->bodyId, &first)) return rc;
  poLine l = poSplitLine(first);
  if (l.atColumn0 && poIs(l, "original_from")) u->originalFrom = l.value;
  return poOK;
}

int writeUndFile(const std::string& dir, std::vector<Undelivered>* unds) {
  poOutFile out;
  if (int rc = out.open(dir)) return rc;
  std::FILE* f = out.stream();
  bool ok = true;
  for (const Undelivered& u : *unds) {
    ok = ok && poPutLine(f, "message", "") && poPutLine(f, "from", u.head.from);
    for (const std::string& a : u.addrs) ok = ok && poPutLine(f, "to", a);
    ok = ok && poPutLine(f, "date", u.head.date) && poPutLine(f, "Priority", u.head.priority) &&
         poPutLine(f, "subject", u.head.subject) && poPutLine(f, "contents", "") &&
         poPutLine(f, "file item", u.file);
    // A returned wrapper is reported to the sender of the mail it carries.
    if (!u.originalFrom.empty()) {
      ok = ok && poPutLine(f, "text item", "") && poPutLine(f, "original_from", u.originalFrom);
    }
  }
  if (!ok) return poFail(poFAILED, poKindOfErrno(errno), "cannot write " + dir + "/" + kUndName);
  return out.commitReplace(dir + "/" + kUndName);
}

// A message from a tagged file that some recipients could not take is kept
// whole in an archive file of its own beside the file, named in PELMAR.UND.
int keepUndelivered(poStore* store, const std::string& dir, Undelivered* u,
                    std::vector<std::string>* made) {
  poMessage m;
  m.bodyId = u->bodyId;
  m.head = u->head;
  m.envelope = u->addrs;
  if (int rc = poBodyOrigin(store, u->bodyId, &m.head.origin)) return rc;
  poOutFile out;
  if (int rc = out.open(dir)) return rc;
  if (int rc = poWriteArchive(store, out.stream(), {m})) return rc;
  std::string name;
  if (int rc = out.commitFresh(dir, "undeliv.arc", &name)) return rc;
  u->file = poAbsolute(dir + "/" + name);
  made->push_back(u->file);
  return poOK;
}

struct Cleanup {
  std::vector<std::string> files;
  bool keep = false;
  ~Cleanup() {
    if (!keep) {
      for (const std::string& f : files) std::remove(f.c_str());
    }
  }
};

int importFile(poStore* store, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return poFail(poFAILED, "interchange file " + path + " not found");
  }
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return poFail(poFAILED, "cannot open interchange file " + path);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(in, std::fclose);
  bool archive = poIsArchive(path);
  std::string dir = poDirOf(path);
  poTxn txn(store);
  if (int rc = txn.begin()) return rc;
  // Records older than the keep time go with this run's transaction.
  if (int rc = poExpireSeen(store)) return rc;
  std::vector<Undelivered> unds;
  // A box that took a message of this identity before (a repeated import
  // after a crash) takes it no second time.
  auto deliver = [&](const poHead& head, const std::vector<std::string>& addrs, std::int64_t bodyId,
                     const std::string& key, const std::string& digest) -> int {
    Undelivered u;
    int copies = 0;
    if (int rc = poDeliver(store, bodyId, addrs, &u.addrs, &copies, key, digest)) return rc;
    if (u.addrs.empty()) return copies > 0 ? poOK : poDropBodyIfUnused(store, bodyId);
    u.head = head;
    u.bodyId = bodyId;
    if (archive) u.file = poAbsolute(path);
    unds.push_back(std::move(u));
    return poOK;
  };
  int rc;
  if (archive) {
    rc = poReadArchive(store, in, path, [&](const poArchived& a) {
      return deliver(a.head, a.envelope.empty() ? poAddresses(a.head) : a.envelope, a.bodyId,
                     a.head.origin, a.digest);
    });
  } else {
    TaggedReader reader(store, in, path,
                        [&](const poHead& head, std::int64_t bodyId, const std::string& key,
                            const std::string& digest) {
                          return deliver(head, poAddresses(head), bodyId, key, digest);
                        });
    rc = reader.run();
  }
  if (rc) return rc;
  Cleanup made;
  for (Undelivered& u : unds) {
    if (int k = findOriginalFrom(store, &u)) return k;
    if (!archive) {
      if (int k = keepUndelivered(store, dir, &u, &made.files)) return k;
    }
    if (int k = poDropBodyIfUnused(store, u.bodyId)) return k;
  }
  if (!unds.empty()) {
    if (int k = writeUndFile(dir, &unds)) return k;
    made.files.push_back(dir + "/" + kUndName);
  }
  // PELMAR.UND and the files it names are safe on disk; now the deliveries count.
  if (int k = txn.commit()) return k;
  made.keep = true;
  return unds.empty() ? poOK : poFail(poUNDELIVERABLE, "some recipients are undeliverable");
}

const char* kHelp = R"(usage: IMPORT post-office-name password post-office-dir @file [NAME/n]

Delivers every message of @file: tagged lines ("message", headings,
"contents", "file item: <path>" attached from disk, "text item" and its
lines; a file item must lie in the directory of @file or of TMP, reached
without ".." and without a link that leads elsewhere) or the archive form that EXPORT FORMAT/ARCHIVE writes. Recipients:
"user at PO", a local user, a remote post office (queued for it), an
address with '@' (the foreign outbox). The others are written to
PELMAR.UND beside @file and the exit code is 2.
Exit codes: 0 done, 1 failure (nothing delivered), 2 some undeliverable,
3 post-office name, 4 password, 5 post-office path, 75 the store cannot take
it now (busy, the disk full, an input/output error; nothing delivered): try
again later.
)";

int run(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kHelp, stdout);
    return poOK;
  }
  if (argc < 2 || !*argv[1]) return poFail(poBAD_MAILBOX, "no post-office name given");
  if (argc < 3 || !*argv[2]) return poFail(poBAD_PASSWORD, "no password given");
  if (argc < 4 || !*argv[3]) return poFail(poBAD_PATH, "no post-office directory given");
  if (argc < 5 || argv[4][0] != '@' || !argv[4][1]) {
    return usage("the fourth word must be @ followed by the interchange file's path");
  }
  for (int i = 5; i < argc; ++i) {
    std::string sw = argv[i];
    std::int64_t n = 0;
    if (!(sw.size() > 5 && poEqualNoCase(sw.substr(0, 5), "NAME/") &&
          poParseCount(sw.substr(5), &n))) {
      return usage("unknown switch \"" + sw + "\"");
    }
  }
  poStore store;
  if (int rc = poOpenStore(argv[3], &store)) return rc;
  if (!poEqualNoCase(argv[1], store.name)) {
    return poFail(poBAD_MAILBOX, "\"" + std::string(argv[1]) +
                                     "\" is not the name of the post office in " + store.dir);
  }
  if (int rc = poVerifyPoPassword(&store, argv[2])) {
    return rc == poBAD_PASSWORD ? poFail(rc, "wrong post-office password") : rc;
  }
  return importFile(&store, argv[4] + 1);
}

}  // namespace

int poImportMain(int argc, char** argv) { return poReport("IMPORT", run(argc, argv)); }
