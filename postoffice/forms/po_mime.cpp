// po_mime - writing and reading the wire form with GMime.
#include "po_mime.h"

#include <gmime/gmime.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "po_archive.h"
#include "po_base.h"
#include "po_files.h"
#include "po_lines.h"
#include "po_mimescan.h"

// ---- two small streams over the store ----
//
// PoChunkStream reads one stored item chunk by chunk (the content of a part
// being written); PoSinkStream appends what is written to it to an item being
// stored (a part being decoded). Neither seeks beyond a reset.

extern "C" {
// The two instance structs begin with their GMimeStream, since the casts in this code between a
// stream and its own struct rely on the parent being the first member. GObject allocates and frees
// them as C memory, so no C++ constructor or destructor runs for their members.
struct PoChunkStream {
  GMimeStream parent;
  poItemReader* reader;  // the item from its start (its chunks or its file)
  // The size the store gives for the item. It answers length and the end test, while the bytes
  // themselves come from reader.
  gint64 size;
  gboolean done;
};
struct PoChunkStreamClass {
  GMimeStreamClass parent_class;
};
struct PoSinkStream {
  GMimeStream parent;
  // Borrowed, like hash: both belong to the function that stores the item and must outlive the
  // stream.
  poItemWriter* writer;
  sha256_ctx* hash;  // what is written is hashed too (when set)
  // Stays set after the first failed write, so that later writes are refused and no item goes on
  // behind a gap.
  gboolean failed;
};
struct PoSinkStreamClass {
  GMimeStreamClass parent_class;
};
}

// The macro defines the _get_type function and the _parent_class pointer used below, and expects
// _init and _class_init functions under exactly these prefixes outside the namespace.
G_DEFINE_TYPE(PoChunkStream, po_chunk_stream, GMIME_TYPE_STREAM)
G_DEFINE_TYPE(PoSinkStream, po_sink_stream, GMIME_TYPE_STREAM)

namespace {

// A read error (recorded) ends the stream as its end would; the message
// written from it then fails on its length.
ssize_t chunkRead(GMimeStream* stream, char* out, size_t len) {
  auto* s = reinterpret_cast<PoChunkStream*>(stream);
  std::size_t n = 0;
  if (!s->done && (s->reader->read(out, len, &n) != poOK || n == 0)) s->done = TRUE;
  if (s->done) return 0;
  stream->position += static_cast<gint64>(n);
  return static_cast<ssize_t>(n);
}

// Reading again from the start needs a rewind of the reader as well as of the position. If the
// rewind fails, done stays set and reads give nothing until a later reset succeeds.
int chunkReset(GMimeStream* stream) {
  auto* s = reinterpret_cast<PoChunkStream*>(stream);
  s->done = s->reader->rewind() != poOK;
  stream->position = 0;
  return s->done ? -1 : 0;
}

gboolean chunkEos(GMimeStream* stream) {
  auto* s = reinterpret_cast<PoChunkStream*>(stream);
  return stream->position >= s->size;
}

// A seek to offset 0 from the start is a reset, and one of 0 from the current position only tells
// where the stream is. The reader can go nowhere else, so other seeks fail.
gint64 chunkSeek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  if (whence == GMIME_STREAM_SEEK_SET && offset == 0) return chunkReset(stream);
  if (whence == GMIME_STREAM_SEEK_CUR && offset == 0) return stream->position;
  return -1;
}

gint64 chunkLength(GMimeStream* stream) { return reinterpret_cast<PoChunkStream*>(stream)->size; }

// Takes the whole buffer or fails; there are no short writes. The position therefore equals the
// bytes handed to the writer, which storeItem later reports as the item's size.
ssize_t sinkWrite(GMimeStream* stream, const char* buf, size_t len) {
  auto* s = reinterpret_cast<PoSinkStream*>(stream);
  if (s->failed || s->writer->write(buf, len) != poOK) {
    s->failed = TRUE;
    return -1;
  }
  // Hashed only after the writer took the bytes, so that the digest covers what was stored and not
  // what was merely offered.
  if (s->hash) sha256_update(s->hash, len, reinterpret_cast<const std::uint8_t*>(buf));
  stream->position += static_cast<gint64>(len);
  return static_cast<ssize_t>(len);
}

ssize_t noRead(GMimeStream*, char*, size_t) { return -1; }
ssize_t noWrite(GMimeStream*, const char*, size_t) { return -1; }
int nothing(GMimeStream*) { return 0; }
gboolean neverEos(GMimeStream*) { return FALSE; }
gint64 noSeek(GMimeStream*, gint64, GMimeSeekWhence) { return -1; }
gint64 tellPos(GMimeStream* stream) { return stream->position; }
gint64 noLength(GMimeStream*) { return -1; }
GMimeStream* noSubstream(GMimeStream*, gint64, gint64) { return nullptr; }

// The answers both stream classes share. A substream is refused because two streams over one
// reader or writer would disturb each other's position.
void setCommon(GMimeStreamClass* c) {
  c->flush = nothing;
  c->close = nothing;
  c->tell = tellPos;
  c->substream = noSubstream;
}

}  // namespace

// Frees the reader made in po_chunk_stream_init, then chains up: the parent's finalize has to run
// for the GObject to be taken down completely.
static void po_chunk_stream_finalize(GObject* object) {
  delete reinterpret_cast<PoChunkStream*>(object)->reader;
  G_OBJECT_CLASS(po_chunk_stream_parent_class)->finalize(object);
}

static void po_chunk_stream_class_init(PoChunkStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = po_chunk_stream_finalize;
  GMimeStreamClass* c = GMIME_STREAM_CLASS(klass);
  setCommon(c);
  c->read = chunkRead;
  c->write = noWrite;
  c->eos = chunkEos;
  c->reset = chunkReset;
  c->seek = chunkSeek;
  c->length = chunkLength;
}

// Runs inside g_object_new. The reader is a C++ object and needs its constructor, which GObject
// would not call for a plain member, hence the pointer and the new.
static void po_chunk_stream_init(PoChunkStream* s) { s->reader = new poItemReader; }

static void po_sink_stream_class_init(PoSinkStreamClass* klass) {
  GMimeStreamClass* c = GMIME_STREAM_CLASS(klass);
  setCommon(c);
  c->read = noRead;
  c->write = sinkWrite;
  c->eos = neverEos;
  c->reset = nothing;
  c->seek = noSeek;
  c->length = noLength;
}

// Nothing to set: GObject hands out instances filled with zeros, so failed starts FALSE, and
// newSinkStream fills in the writer and the hash.
static void po_sink_stream_init(PoSinkStream*) {}

namespace {

// GObject references released on scope exit.
struct Unref {
  // Takes void* so that one deleter serves every GObject type a Ref may hold.
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

// nullptr when the item cannot be opened (the error is recorded).
GMimeStream* newChunkStream(poStore* store, const poItem& item) {
  auto* s = static_cast<PoChunkStream*>(g_object_new(po_chunk_stream_get_type(), nullptr));
  // The stream's bounds, 0 to the item's size. The sink passes -1 as its end instead, which means
  // no bound, as its size is not known beforehand.
  g_mime_stream_construct(GMIME_STREAM(s), 0, item.size);
  s->size = item.size;
  if (s->reader->open(store, item.id) != poOK) {
    // Dropping the only reference runs the finalizer, which deletes the reader too.
    g_object_unref(s);
    return nullptr;
  }
  return GMIME_STREAM(s);
}

GMimeStream* newSinkStream(poItemWriter* writer, sha256_ctx* hash) {
  auto* s = static_cast<PoSinkStream*>(g_object_new(po_sink_stream_get_type(), nullptr));
  g_mime_stream_construct(GMIME_STREAM(s), 0, -1);
  s->writer = writer;
  s->hash = hash;
  return GMIME_STREAM(s);
}

// Its presence makes readWire treat a message as ours, and its value must then be "1".
constexpr const char* kForm = "X-Dorvan-Form";
// Appears once for each stored heading, each value in the form codeWord writes: the kind, then the
// exact bytes in base64.
constexpr const char* kHeading = "X-Dorvan-Heading";
// On each part: the bare word "text", or "file" followed by the item's name in base64.
constexpr const char* kItem = "X-Dorvan-Item";
// The checks that show a cut or altered message: the number of items (on
// the message, before kForm, so that no cut keeps kForm without it), and
// each item's size and SHA-256 (on its part).
constexpr const char* kItems = "X-Dorvan-Items";
constexpr const char* kSize = "X-Dorvan-Size";
constexpr const char* kDigest = "X-Dorvan-Sha256";

// Two digits a byte, high half first: 0xa7 gives "a7". Nettle starts the context afresh once it
// has given the digest, so a second call on the same context would give the digest of no data.
std::string hexDigest(sha256_ctx* ctx) {
  std::uint8_t d[SHA256_DIGEST_SIZE];
  sha256_digest(ctx, sizeof d, d);
  static const char* const hex = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The SHA-256 of a stored item in hex; poOK or poFAILED.
int itemDigest(poStore* store, const poItem& item, std::string* hex) {
  // This is a full pass over the item before the message is written, because the digest stands in
  // the part's header, ahead of the content.
  sha256_ctx ctx;
  sha256_init(&ctx);
  if (int rc = poReadItem(store, item.id, [&ctx](const char* p, std::size_t n) {
        sha256_update(&ctx, n, reinterpret_cast<const std::uint8_t*>(p));
        return poOK;
      })) {
    return rc;
  }
  *hex = hexDigest(&ctx);
  return poOK;
}

// A count of decimal digits only; false otherwise.
bool parseSize(const char* raw, std::int64_t* out) {
  std::string t = poTrim(raw ? raw : "");
  // At most 18 digits, so the largest value is 999999999999999999, which fits in 64 bits and keeps
  // std::stoll from throwing. A sign, an inner blank or an empty value is refused as well.
  if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::stoll(t);
  return true;
}

// "KIND B64 B64 ..." with the base64 text cut into words, so that the MTA
// may fold the header line however long the heading is.
std::string codeWord(const std::string& kind, const std::string& value) {
  // For example, kind "subject" and value "Hello" give "subject SGVsbG8=". A value of 100 bytes
  // becomes 136 base64 characters, cut into words of 64, 64 and 8. An empty value leaves the kind
  // alone, which decodeWord reads back as an empty value.
  std::string out = kind;
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(value.data()), value.size());
  std::string text = b64;
  g_free(b64);
  for (std::size_t i = 0; i < text.size(); i += 64) out += " " + text.substr(i, 64);
  return out;
}

// The reverse of codeWord: false unless value is a kind and strict base64.
bool decodeWord(const char* raw, std::string* kind, std::string* value) {
  // The checks are made here because g_base64_decode skips characters it does not know, so that a
  // damaged heading would otherwise decode to something else without notice.
  std::string text = raw ? raw : "";
  std::size_t i = 0;
  while (i < text.size() && g_ascii_isspace(text[i])) ++i;
  std::size_t k = i;
  while (i < text.size() && !g_ascii_isspace(text[i])) ++i;
  *kind = text.substr(k, i - k);
  std::string b64;
  for (; i < text.size(); ++i) {
    char c = text[i];
    // Blanks are dropped wherever they stand, so it does not matter where the line was folded or
    // how the words were cut.
    if (g_ascii_isspace(c)) continue;
    if (!g_ascii_isalnum(c) && c != '+' && c != '/' && c != '=') return false;
    b64.push_back(c);
  }
  if (kind->empty() || b64.size() % 4 != 0) return false;
  // Padding may stand only at the end and be at most two characters long: "QQ==" passes (pad is 2,
  // and 2 + 2 is not below 4), while "Q===" and "QQ=A" are refused.
  std::size_t pad = b64.find('=');
  if (pad != std::string::npos &&
      (pad + 2 < b64.size() || b64.find_first_not_of('=', pad) != std::string::npos)) {
    return false;
  }
  gsize n = 0;
  guchar* bytes = g_base64_decode(b64.c_str(), &n);
  // Assigned with its length, since the decoded bytes may contain a zero byte.
  value->assign(reinterpret_cast<const char*>(bytes), n);
  g_free(bytes);
  return true;
}

// Tells an address that can stand in a mail header from a name that cannot. Both kinds travel
// unchanged in the coded headings.
bool hasAt(const std::string& s) { return s.find('@') != std::string::npos; }

// The stored date ("MM/DD/YY HH:MM", local time) as a date of the mail;
// the current time when it is in no such form.
GDateTime* wireDate(const std::string& stored) {
  int mo = 0, d = 0, y = 0, h = 0, mi = 0;
  char tail = 0;
  // The %c catches anything behind the minutes: exactly 5 conversions means that nothing follows,
  // while "03/09/24 14:05x" gives 6 and is refused.
  if (std::sscanf(stored.c_str(), "%2d/%2d/%2d %2d:%2d%c", &mo, &d, &y, &h, &mi, &tail) == 5) {
    // Two-digit years from 70 up are 19xx and those below are 20xx: 70 is 1970, 24 is 2024, 69 is
    // 2069. GLib returns NULL for a date that does not exist, such as month 13, and the current
    // time is then used.
    GDateTime* dt = g_date_time_new_local(y < 70 ? 2000 + y : 1900 + y, mo, d, h, mi, 0);
    if (dt) return dt;
  }
  return g_date_time_new_now_local();
}

void addAddress(InternetAddressList* list, const char* name, const std::string& addr) {
  InternetAddress* a = internet_address_mailbox_new(name, addr.c_str());
  internet_address_list_add(list, a);
  // The list holds a reference of its own, so ours is given up here.
  g_object_unref(a);
}

// The first bytes of an item tell an archive.
bool isArchiveItem(poStore* store, const poItem& item) {
  // An item that cannot be opened counts as no archive. The answer only chooses the part's
  // subtype, and reading our form back goes by the item mark, not by the subtype.
  poItemReader r;
  if (r.open(store, item.id) != poOK) return false;
  char buf[12];
  std::size_t have = 0, n = 0;
  while (have < sizeof buf && r.read(buf + have, sizeof buf - have, &n) == poOK && n > 0) have += n;
  // The magic must be a whole first line, ended by LF or CRLF, so that a longer word which merely
  // begins with it does not match.
  std::string head(buf, have);
  std::string magic = poARCHIVE_MAGIC;
  return head.rfind(magic + "\n", 0) == 0 || head.rfind(magic + "\r\n", 0) == 0;
}

// digests false: each item's digest is left as zeros (of the same length),
// for a size that needs no pass over the items.
// The Subject for people, RFC 2047 encoded where it is not ASCII: the
// heading as UTF-8 when it is UTF-8, else its bytes as ISO-8859-1 (every
// byte is a character there, so the encoded word carries them unchanged).
// The exact bytes travel in the subject heading either way.
void setSubject(GMimeMessage* m, const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    g_mime_message_set_subject(m, s.c_str(), "utf-8");
    return;
  }
  gchar* text = g_convert(s.data(), static_cast<gssize>(s.size()), "UTF-8", "ISO-8859-1", nullptr,
                          nullptr, nullptr);
  g_mime_message_set_subject(m, text ? text : "", "iso-8859-1");
  g_free(text);
}

// The message carries its headings twice: as ordinary mail headers for people and mail programs,
// which may be changed or incomplete, and as coded headings that oursHead reads back exactly.
// Recipients and headings added to one form have to be considered for the other.
int buildMessage(poStore* store, const poMessage& msg, const poWireOut& out, bool digests,
                 Ref<GMimeMessage>* result) {
  const poHead& h = msg.head;
  std::vector<poItem> items;
  if (int rc = poItems(store, msg.bodyId, &items)) return rc;
  Ref<GMimeMessage> m(g_mime_message_new(TRUE));
  GMimeObject* obj = GMIME_OBJECT(m.get());
  // A sender without "@" cannot be a mail address, so it becomes the display name in front of the
  // site's own address.
  if (hasAt(h.from)) addAddress(g_mime_message_get_from(m.get()), nullptr, h.from);
  else addAddress(g_mime_message_get_from(m.get()), h.from.c_str(), out.siteAddr);
  for (const poRecipient& r : h.rcpts) {
    // A recipient without "@" is left out of the mail headers but still travels as a coded
    // heading. Kinds other than "to" and "cc", blind copies among them, go into neither, so the
    // receiving site does not learn of them.
    if (!hasAt(r.addr) || (r.kind != "to" && r.kind != "cc")) continue;
    addAddress(g_mime_message_get_addresses(
                   m.get(), r.kind == "to" ? GMIME_ADDRESS_TYPE_TO : GMIME_ADDRESS_TYPE_CC),
               nullptr, r.addr);
  }
  setSubject(m.get(), h.subject);
  GDateTime* date = wireDate(h.date);
  g_mime_message_set_date(m.get(), date);
  g_date_time_unref(date);
  g_mime_message_set_message_id(m.get(), out.messageId.c_str());
  g_mime_object_append_header(obj, kItems, std::to_string(items.size()).c_str(), nullptr);
  g_mime_object_append_header(obj, kForm, "1", nullptr);
  // The kinds used here must be among those oursHead knows: a kind it does not know makes it
  // refuse the whole message.
  auto heading = [obj](const char* kind, const std::string& v) {
    g_mime_object_append_header(obj, kHeading, codeWord(kind, v).c_str(), nullptr);
  };
  heading("from", h.from);
  for (const poRecipient& r : h.rcpts) {
    if (r.kind == "to" || r.kind == "cc") heading(r.kind.c_str(), r.addr);
  }
  heading("subject", h.subject);
  heading("date", h.date);
  heading("priority", h.priority);
  heading("status", h.status);

  Ref<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
  for (const poItem& it : items) {
    bool text = it.kind == "text";
    const char* subtype = text                       ? "plain"
                          : isArchiveItem(store, it) ? "x-dorvan-archive"
                                                     : "octet-stream";
    Ref<GMimePart> part(g_mime_part_new_with_type(text ? "text" : "application", subtype));
    GMimeObject* po = GMIME_OBJECT(part.get());
    if (text) {
      g_mime_object_set_content_type_parameter(po, "charset", "utf-8");
      g_mime_object_append_header(po, kItem, "text", nullptr);
    } else {
      g_mime_part_set_filename(part.get(), poPlainName(it.name).c_str());
      g_mime_object_append_header(po, kItem, codeWord("file", it.name).c_str(), nullptr);
    }
    // 64 zeros, as long as a real digest in hex, so that the header takes the same room whether or
    // not digests are wanted.
    std::string digest(size_t{2} * SHA256_DIGEST_SIZE, '0');
    if (digests) {
      if (int rc = itemDigest(store, it, &digest)) return rc;
    }
    g_mime_object_append_header(po, kSize, std::to_string(it.size).c_str(), nullptr);
    g_mime_object_append_header(po, kDigest, digest.c_str(), nullptr);
    // Base64 carries the bytes of text and files alike unchanged, whatever their line ends or line
    // lengths. The size and digest above are those of the decoded content, which is what the
    // reading side measures.
    g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
    Ref<GMimeStream> content(newChunkStream(store, it));
    if (!content) return poFAILED;
    // The encoding given here is that of the stream itself: its bytes are raw, and the base64 is
    // applied as the message is written.
    Ref<GMimeDataWrapper> dw(
        g_mime_data_wrapper_new_with_stream(content.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part.get(), dw.get());
    g_mime_multipart_add(mixed.get(), po);
  }
  g_mime_message_set_mime_part(m.get(), GMIME_OBJECT(mixed.get()));
  *result = std::move(m);
  return poOK;
}

// Writes the message to stream; *size gets the bytes written.
int writeTo(poStore* store, const poMessage& msg, const poWireOut& out, bool digests,
            GMimeStream* stream, std::int64_t* size) {
  Ref<GMimeMessage> m;
  if (int rc = buildMessage(store, msg, out, digests, &m)) return rc;
  // The size is the distance between two positions, so a stream that does not start at 0 is
  // measured correctly too.
  gint64 start = g_mime_stream_tell(stream);
  ssize_t n = g_mime_object_write_to_stream(GMIME_OBJECT(m.get()), nullptr, stream);
  // A buffering stream may still hold the last block, and an error in writing that block shows
  // only at the flush. The size is taken after it.
  if (n < 0 || g_mime_stream_flush(stream) != 0) {
    return poFail(poFAILED, "cannot write message " + std::to_string(msg.no) + " in mail form");
  }
  if (size) *size = g_mime_stream_tell(stream) - start;
  return poOK;
}

}  // namespace

// GMime must be initialised before anything else here is called, as the streams and parsers depend
// on its types and tables.
void poMimeInit() { g_mime_init(); }

// ---- the Message-ID between sites: writer and reader side by side ----

namespace {
// The top-level name "invalid" is reserved and belongs to no real host, so these identifiers
// cannot collide with those of a real mail domain.
constexpr const char* kIdDomain = "@pmdorvan.invalid";
}  // namespace

std::string poWireMessageId(const std::string& origin) { return origin + kIdDomain; }

bool poWireOrigin(const std::string& messageId, std::string* origin) {
  const std::size_t n = messageId.size(), d = std::strlen(kIdDomain);
  poOrigin o;
  // The domain is compared without regard to case, and n <= d refuses an identifier with nothing
  // in front of it. What precedes the domain must also parse as an origin, so a foreign Message-ID
  // is not mistaken for one of ours.
  if (n <= d || !poEqualNoCase(messageId.substr(n - d), kIdDomain) ||
      !poParseOrigin(messageId.substr(0, n - d), &o)) {
    return false;
  }
  *origin = poOriginText(o);
  return true;
}

int poWriteWire(poStore* store, const poMessage& msg, const poWireOut& out, int fd,
                std::int64_t* size) {
  Ref<GMimeStream> pipe(g_mime_stream_pipe_new(fd));
  // The descriptor stays the caller's: releasing the stream does not close it.
  g_mime_stream_pipe_set_owner(GMIME_STREAM_PIPE(pipe.get()), FALSE);
  // Collects the many small writes of headers and encoded lines into blocks. What is left in the
  // buffer is sent by the flush in writeTo.
  Ref<GMimeStream> buffered(g_mime_stream_buffer_new(pipe.get(), GMIME_STREAM_BUFFER_BLOCK_WRITE));
  return writeTo(store, msg, out, true, buffered.get(), size);
}

int poWireSize(poStore* store, const poMessage& msg, const poWireOut& out, std::int64_t* size) {
  // The null stream throws the bytes away but counts them. The items are still read and encoded
  // for this; only the separate pass for their digests is saved.
  Ref<GMimeStream> null(g_mime_stream_null_new());
  return writeTo(store, msg, out, false, null.get(), size);
}

// ---- reading ----

poWireIn::~poWireIn() {
  // Gives back the reference readWire stored here. The parsed message is needed until poStoreWire
  // has run, so the poWireIn must live that long.
  if (parsed) g_object_unref(parsed);
}

namespace {

// A header value fit for a heading: line ends become blanks.
std::string oneLine(const char* v) {
  // A missing header gives an empty string. Each CR and LF is replaced singly, so a CRLF becomes
  // two blanks.
  std::string s = v ? v : "";
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

void addRcpts(InternetAddressList* list, const char* kind, poHead* head) {
  if (!list) return;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    // Groups are opened at any depth and their names dropped: a group of two mailboxes adds two
    // recipients, and an empty one adds none.
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      addRcpts(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), kind, head);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      head->rcpts.push_back(
          {kind, oneLine(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)))});
    }
  }
}

std::string storedDate(GDateTime* date) {
  if (!date) return poNowDate();
  GDateTime* local = g_date_time_to_local(date);
  // The same form and the same local time that wireDate reads, so that a date received here can be
  // sent on again. A message without a date gets the current one.
  gchar* s = g_date_time_format(local, "%m/%d/%y %H:%M");
  std::string out = s ? s : poNowDate();
  g_free(s);
  g_date_time_unref(local);
  return out;
}

int oursHead(GMimeMessage* m, poHead* head) {
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(m));
  int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* hd = g_mime_header_list_get_header_at(list, i);
    // Header names are compared without regard to case, and other headers are passed over, as mail
    // servers add their own on the way.
    if (g_ascii_strcasecmp(g_mime_header_get_name(hd), kHeading) != 0) continue;
    std::string kind, value;
    // A heading is a single line, so a decoded value with a line end in it is treated as damage.
    if (!decodeWord(g_mime_header_get_value(hd), &kind, &value) ||
        value.find_first_of("\r\n") != std::string::npos) {
      return poFail(poBAD_WIRE, "a damaged heading in mail of our form");
    }
    // Recipients are added in the order they come, while for the other kinds a later heading
    // replaces an earlier one. A heading that is absent is no error and leaves the value set by
    // poHead{}.
    if (kind == "from") head->from = value;
    else if (kind == "to" || kind == "cc") head->rcpts.push_back({kind, value});
    else if (kind == "subject") head->subject = value;
    else if (kind == "date") head->date = value;
    else if (kind == "priority") head->priority = value;
    else if (kind == "status") head->status = value;
    else return poFail(poBAD_WIRE, "an unknown heading \"" + kind + "\" in mail of our form");
  }
  return poOK;
}

// Foreign mail has only its ordinary headers to go by, so priority and status keep the defaults of
// poHead.
void foreignHead(GMimeMessage* m, poHead* head) {
  InternetAddressList* from = g_mime_message_get_from(m);
  gchar* f = from ? internet_address_list_to_string(from, nullptr, FALSE) : nullptr;
  head->from = oneLine(f);
  g_free(f);
  addRcpts(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_TO), "to", head);
  addRcpts(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_CC), "cc", head);
  head->subject = oneLine(g_mime_message_get_subject(m));
  head->date = storedDate(g_mime_message_get_date(m));
}

// Stores one item: what fill writes into the sink (hashed into hash when
// given; *size, when given, gets the bytes stored).
template <typename Fill>
int storeItem(poStore* store, std::int64_t bodyId, int* seq, const std::string& kind,
              const std::string& name, Fill fill, sha256_ctx* hash = nullptr,
              std::int64_t* size = nullptr) {
  // The writer is declared before the sink that borrows it, so the sink is released first.
  poItemWriter w;
  if (int rc = w.begin(store, bodyId, (*seq)++, kind, name)) return rc;
  Ref<GMimeStream> sink(newSinkStream(&w, hash));
  // Each fill function returns a negative number for failure, and finish is then not reached. Zero
  // is a valid result and stores an empty item.
  if (fill(sink.get()) < 0) {
    return poFail(poFAILED, "cannot store an item: " +
                                (poLastError().empty() ? "read error" : poLastError()));
  }
  if (size) *size = g_mime_stream_tell(sink.get());
  return w.finish();
}

int storePartContent(poStore* store, std::int64_t bodyId, int* seq, GMimePart* part,
                     const std::string& kind, const std::string& name, sha256_ctx* hash = nullptr,
                     std::int64_t* size = nullptr) {
  GMimeDataWrapper* dw = g_mime_part_get_content(part);
  return storeItem(
      store, bodyId, seq, kind, name,
      [dw](GMimeStream* sink) -> ssize_t {
        // Writing the data wrapper out undoes the transfer encoding, so the sink stores, counts
        // and hashes the decoded bytes. A part without content becomes an empty item.
        return dw ? g_mime_data_wrapper_write_to_stream(dw, sink) : 0;
      },
      hash, size);
}

// Mail of our form that carries its checks (kItems) must be whole: its
// multipart closed, as many parts as it announces, each of its size and
// digest. Mail of the form before the checks is read as it comes.
int checkWhole(const poWireIn& in, GMimeMultipart* mp, bool* checked) {
  // Mail without this header is accepted unchecked, and storeOurs then skips the digests as well.
  // With it, a message that announces 3 items and holds 2 is refused with "2 of its 3 items".
  const char* announced = g_mime_object_get_header(GMIME_OBJECT(in.parsed), kItems);
  *checked = announced != nullptr;
  if (!*checked) return poOK;
  std::int64_t n = 0;
  if (!parseSize(announced, &n))
    return poFail(poBAD_WIRE, "a damaged item count in mail of our form");
  // Asked of the scan that ran before parsing, because GMime also builds a multipart whose closing
  // delimiter is missing.
  if (!in.closed) return poFail(poBAD_WIRE, "mail of our form cut short: no closing delimiter");
  if (n != g_mime_multipart_get_count(mp)) {
    return poFail(poBAD_WIRE, "mail of our form with " +
                                  std::to_string(g_mime_multipart_get_count(mp)) + " of its " +
                                  std::to_string(n) + " items");
  }
  return poOK;
}

// The stored item number no against the size and digest its part carries.
int checkItem(GMimeObject* part, int no, sha256_ctx* hash, std::int64_t size) {
  // Runs after the item was stored, since its size and digest are known only then. A mismatch
  // therefore ends storeOurs with this item and those before it already written.
  std::int64_t want = 0;
  const char* digest = g_mime_object_get_header(part, kDigest);
  const std::string what = "item " + std::to_string(no) + " of mail of our form";
  if (!parseSize(g_mime_object_get_header(part, kSize), &want) || !digest)
    return poFail(poBAD_WIRE, what + " without its size and digest");
  if (size != want) {
    return poFail(poBAD_WIRE, what + " altered: " + std::to_string(size) + " bytes, not " +
                                  std::to_string(want));
  }
  // Finishes the hash, so it can be asked only once for each item. The hex digits may be in either
  // case.
  if (!poEqualNoCase(hexDigest(hash), poTrim(digest)))
    return poFail(poBAD_WIRE, what + " altered: its content does not match its digest");
  return poOK;
}

int storeOurs(poStore* store, const poWireIn& in, std::int64_t bodyId) {
  GMimeObject* body = g_mime_message_get_mime_part(static_cast<GMimeMessage*>(in.parsed));
  if (!body || !GMIME_IS_MULTIPART(body))
    return poFail(poBAD_WIRE, "mail of our form without its parts");
  GMimeMultipart* mp = GMIME_MULTIPART(body);
  bool checked = false;
  if (int rc = checkWhole(in, mp, &checked)) return rc;
  int seq = 0;
  for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) {
    GMimeObject* child = g_mime_multipart_get_part(mp, i);
    const char* mark = g_mime_object_get_header(child, kItem);
    // Each direct part must be a leaf with an item mark. Something added on the way, such as a
    // footer part, makes the message fail here, or earlier at the item count when it carries one.
    if (!GMIME_IS_PART(child) || !mark)
      return poFail(poBAD_WIRE, "a part without its item mark in mail of our form");
    std::string kind, name;
    if (g_ascii_strcasecmp(oneLine(mark).c_str(), "text") == 0) {
      kind = "text";
    } else if (!decodeWord(mark, &kind, &name) || kind != "file") {
      return poFail(poBAD_WIRE, "a damaged item mark in mail of our form");
    } else {
      name = poPlainName(name);  // as every other way in makes it
    }
    // A new hash for each item: the digest in a part's header covers that part alone.
    sha256_ctx hash;
    sha256_init(&hash);
    std::int64_t size = 0;
    if (int rc = storePartContent(store, bodyId, &seq, GMIME_PART(child), kind, name,
                                  checked ? &hash : nullptr, &size)) {
      return rc;
    }
    if (checked) {
      if (int rc = checkItem(child, i + 1, &hash, size)) return rc;
    }
  }
  return poOK;
}

// Text items are UTF-8 (the form between sites says so of each).
bool isUtf8(const char* charset) {
  const char* canon = g_mime_charset_canon_name(charset);
  // ASCII counts as UTF-8 because its bytes mean the same there, so no conversion is needed.
  return g_ascii_strcasecmp(canon, "utf-8") == 0 || g_ascii_strcasecmp(canon, "us-ascii") == 0;
}

// A text part in another charset is converted to UTF-8 as it is stored; one
// in a charset the system cannot convert from is kept unchanged as a file
// item "text.CHARSET.txt", so that no text is stored under a wrong charset.
int storeForeignText(poStore* store, std::int64_t bodyId, int* seq, GMimePart* part,
                     const char* charset) {
  Ref<GMimeFilter> convert(g_mime_filter_charset_new(charset, "UTF-8"));
  // GMime returns NULL when the system has no conversion from this charset.
  if (!convert) {
    return storePartContent(store, bodyId, seq, part, "file",
                            poPlainName(std::string("text.") + charset + ".txt"));
  }
  GMimeDataWrapper* dw = g_mime_part_get_content(part);
  GMimeFilter* f = convert.get();
  return storeItem(store, bodyId, seq, "text", "", [dw, f](GMimeStream* sink) -> ssize_t {
    if (!dw) return 0;
    Ref<GMimeStream> filtered(g_mime_stream_filter_new(sink));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), f);
    ssize_t n = g_mime_data_wrapper_write_to_stream(dw, filtered.get());
    // The filter may hold back bytes until it is flushed; without the flush the end of the text
    // could be missing from the item.
    return n < 0 || g_mime_stream_flush(filtered.get()) != 0 ? -1 : n;
  });
}

// Walks the tree depth first and flattens it into a plain list of items. The one seq is passed
// down through every level, so items are numbered in the order they stand in the mail. The
// versions inside a multipart/alternative are stored one after the other, each as an item of its
// own.
int storeForeign(poStore* store, GMimeObject* obj, std::int64_t bodyId, int* seq) {
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) {
      if (int rc = storeForeign(store, g_mime_multipart_get_part(mp, i), bodyId, seq)) return rc;
    }
    return poOK;
  }
  // An enclosed message is not opened: it becomes one file item with its own headers and parts
  // inside, so its recipients and attachments do not mix with those of the outer mail.
  if (GMIME_IS_MESSAGE_PART(obj)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    return storeItem(
        store, bodyId, seq, "file", "message.eml", [inner](GMimeStream* sink) -> ssize_t {
          return inner ? g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, sink) : 0;
        });
  }
  if (!GMIME_IS_PART(obj)) return poOK;
  GMimePart* part = GMIME_PART(obj);
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  // A delivery report is text for the administrator to read.
  bool text = ct && !g_mime_part_is_attachment(part) &&
              (g_mime_content_type_is_type(ct, "text", "*") ||
               g_mime_content_type_is_type(ct, "message", "delivery-status"));
  const char* fn = g_mime_part_get_filename(part);
  const char* charset = g_mime_object_get_content_type_parameter(obj, "charset");
  // Only text that names another charset is converted. Text that names none is stored with its
  // bytes as they are, and a text part marked as an attachment stays a file in its own charset.
  if (text && charset && !isUtf8(charset))
    return storeForeignText(store, bodyId, seq, part, charset);
  return storePartContent(store, bodyId, seq, part, text ? "text" : "file",
                          text ? "" : poPlainName(fn ? fn : "attachment"));
}

}  // namespace

namespace {

int readWire(GMimeStream* stream, poWireIn* in) {
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  // The parts keep pointing into the source stream instead of being copied into memory, so large
  // attachments cost little here. In return, the descriptor given to poReadWire must stay open,
  // and its file unchanged, until poStoreWire is done.
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GMimeMessage* m = g_mime_parser_construct_message(parser.get(), nullptr);
  if (!m) return poFail(poBAD_WIRE, "the input is no mail message");
  // From here on the poWireIn owns the message, also when one of the checks below refuses the
  // mail.
  in->parsed = m;
  const char* id = g_mime_message_get_message_id(m);
  in->messageId = oneLine(id);
  const char* form = g_mime_object_get_header(GMIME_OBJECT(m), kForm);
  in->ours = form != nullptr;
  // Cleared first, because both head readers add recipients to the list and do not empty it.
  in->head = poHead{};
  if (!in->ours) {
    foreignHead(m, &in->head);
    return poOK;
  }
  if (poTrim(oneLine(form)) != "1")
    return poFail(poBAD_WIRE, "mail of an unknown form \"" + oneLine(form) + "\"");
  return oursHead(m, &in->head);
}

}  // namespace

int poReadWire(int fd, poWireIn* in) {
  // The input is gone through twice, by the scan and then by the parser, which a pipe would not
  // allow. The file stream also starts at the descriptor's current offset, so that must be 0.
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return poFail(poFAILED, "cannot read the mail: not a seekable file");
  poMimeScan scan;
  poBuffer buf(poCHUNK);
  for (off_t at = 0;;) {
    // pread leaves the offset at 0, where the parser's stream is to begin. An interrupted read is
    // repeated from the same place, as at moves on only after the scan took the bytes.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return poFailErrno(poFAILED, "cannot read the mail", errno);
    // The scan sees the whole mail before GMime does, and its refusal ends the reading there. An
    // empty read marks the end of the file and calls finish exactly once.
    if (int rc = n == 0 ? scan.finish() : scan.feed(buf.data(), static_cast<std::size_t>(n)))
      return rc;
    if (n == 0) break;
    at += n;
  }
  in->closed = scan.closed();
  Ref<GMimeStream> fs(g_mime_stream_fs_new(fd));
  // The descriptor remains the caller's to close.
  g_mime_stream_fs_set_owner(GMIME_STREAM_FS(fs.get()), FALSE);
  return readWire(fs.get(), in);
}

int poReadWireText(const std::string& mail, poWireIn* in) {
  poMimeScan scan;
  if (int rc = scan.feed(mail.data(), mail.size())) return rc;
  if (int rc = scan.finish()) return rc;
  in->closed = scan.closed();
  // GMime copies the buffer into the stream, so the parts do not depend on mail after this call.
  Ref<GMimeStream> ms(g_mime_stream_mem_new_with_buffer(mail.data(), mail.size()));
  return readWire(ms.get(), in);
}

// Takes a poWireIn that poReadWire or poReadWireText has filled. The body is made first and the
// items are added to it one by one, so after an error a body with some of its items may be left
// for the caller to undo.
int poStoreWire(poStore* store, const poWireIn& in, std::int64_t* bodyId) {
  auto* m = static_cast<GMimeMessage*>(in.parsed);
  if (!m) return poFail(poFAILED, "no parsed mail to store");
  if (int rc = poNewBody(store, in.head, bodyId)) return rc;
  if (in.ours) return storeOurs(store, in, *bodyId);
  int seq = 0;
  GMimeObject* body = g_mime_message_get_mime_part(m);
  // Foreign mail without a body is stored with its headings and no items, whereas storeOurs
  // refuses mail of our form that has no multipart.
  return body ? storeForeign(store, body, *bodyId, &seq) : poOK;
}
