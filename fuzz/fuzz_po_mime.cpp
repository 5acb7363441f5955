// fuzz_po_mime - the reader of the mail form over any bytes. The scan that
// counts parts before GMime parses them must never count fewer parts or
// levels than GMime then builds (else a message could pass the limits and
// still take the memory they guard), and must see the same in pieces as
// whole. Then the reader itself, as podeliver calls it.
#include <gmime/gmime.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "po_base.h"
#include "po_mime.h"
#include "po_mimescan.h"

namespace {

// Parts below obj, and how deep they nest, counted as the scan counts them.
void shape(GMimeObject* obj, int level, int* parts, int* depth) {
  if (obj == nullptr) return;
  *depth = std::max(*depth, level);
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    if (g_mime_multipart_get_count(mp) > 0) *depth = std::max(*depth, level + 1);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) {
      ++*parts;
      shape(g_mime_multipart_get_part(mp, i), level + 1, parts, depth);
    }
  } else if (GMIME_IS_MESSAGE_PART(obj)) {
    GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    GMimeObject* body = m ? g_mime_message_get_mime_part(m) : nullptr;
    if (body == nullptr) return;
    ++*parts;
    *depth = std::max(*depth, level + 1);
    shape(body, level + 1, parts, depth);
  }
}

// The parser's tree on stderr, for a broken property.
void dump(GMimeObject* obj, int level) {
  if (!obj) return;
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  char* t = ct ? g_mime_content_type_get_mime_type(ct) : nullptr;
  const char* b = ct ? g_mime_content_type_get_parameter(ct, "boundary") : nullptr;
  fprintf(stderr, "%*s%s boundary=[%s]\n", level * 2, "", t ? t : "?", b ? b : "");
  g_free(t);
  if (GMIME_IS_MULTIPART(obj)) {
    for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(obj)); ++i)
      dump(g_mime_multipart_get_part(GMIME_MULTIPART(obj), i), level + 1);
  } else if (GMIME_IS_MESSAGE_PART(obj)) {
    GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    if (m) dump(g_mime_message_get_mime_part(m), level + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = (poMimeInit(), true);
  (void)ready;
  const char* text = reinterpret_cast<const char*>(data);
  poMimeScan whole;
  int rc = whole.feed(text, size);
  if (rc == poOK) rc = whole.finish();
  poMimeScan pieces;
  std::size_t step = size > 0 ? data[0] % 7 + 1 : 1;
  int rc2 = poOK;
  for (std::size_t at = 0; rc2 == poOK && at < size; at += step)
    rc2 = pieces.feed(text + at, std::min(step, size - at));
  if (rc2 == poOK) rc2 = pieces.finish();
  FUZZ_CHECK(rc == rc2);
  if (rc != poOK) return 0;
  FUZZ_CHECK(whole.parts() == pieces.parts() && whole.closed() == pieces.closed());

  GMimeStream* mem = g_mime_stream_mem_new_with_buffer(text, size);
  GMimeParser* parser = g_mime_parser_new_with_stream(mem);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  if (m != nullptr) {
    int parts = 0, depth = 0;
    shape(g_mime_message_get_mime_part(m), 0, &parts, &depth);
    if (depth > whole.depth() || parts > whole.parts()) {
      fprintf(stderr, "gmime parts %d depth %d; scan parts %d depth %d\n", parts, depth,
              whole.parts(), whole.depth());
      dump(g_mime_message_get_mime_part(m), 0);
    }
    FUZZ_CHECK(parts <= whole.parts());
    FUZZ_CHECK(depth <= whole.depth());
    g_object_unref(m);
  }
  g_object_unref(parser);
  g_object_unref(mem);

  poWireIn in;
  (void)poReadWireText(std::string(text, size), &in);
  return 0;
}
