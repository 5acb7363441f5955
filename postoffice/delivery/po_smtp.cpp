// po_smtp - one SMTP session with the local MTA over libcurl.
//
// libcurl keeps the connection of an easy handle between transfers, so every
// message of a run goes over one session (after a refused message libcurl
// starts a fresh one). It escapes leading dots and ends the data itself; the
// mail is handed to it with CR LF line ends, so that no bare LF can be taken
// for a line end by the MTA in the middle of the data.
#include "po_smtp.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "po_base.h"

namespace {

// The mail file read from its start, LF turned into CR LF.
struct Reader {
  int fd = -1;
  bool lastCR = false;
  int error = 0;
};

size_t readMail(char* out, size_t size, size_t n, void* data) {
  auto* r = static_cast<Reader*>(data);
  std::size_t room = size * n / 2;  // every byte read may become two
  if (room == 0) return 0;
  char in[16384];
  if (room > sizeof in) room = sizeof in;
  ssize_t got;
  do {
    got = ::read(r->fd, in, room);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    r->error = errno;
    return CURL_READFUNC_ABORT;
  }
  std::size_t w = 0;
  for (ssize_t i = 0; i < got; ++i) {
    if (in[i] == '\n' && !r->lastCR) out[w++] = '\r';
    out[w++] = in[i];
    r->lastCR = in[i] == '\r';
  }
  return w;
}

// The MTA's last reply ("250-..." lines continued up to "250 ..."), or the
// first refusal (4xx, 5xx) when there was one: after it only QUIT follows.
struct Trace {
  std::string reply;
  bool fresh = true;     // the next reply line starts a new reply
  bool refused = false;  // reply holds a refusal
};

int onTrace(CURL*, curl_infotype type, char* p, size_t n, void* data) {
  auto* t = static_cast<Trace*>(data);
  if (type != CURLINFO_HEADER_IN || t->refused) return 0;
  if (t->fresh) t->reply.clear();
  std::string line(p, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!t->reply.empty()) t->reply += " ";
  t->reply += line;
  t->fresh = !(line.size() > 3 && line[3] == '-');
  t->refused = t->fresh && (line[0] == '4' || line[0] == '5');
  return 0;
}

struct Recipients {
  curl_slist* list = nullptr;
  ~Recipients() { curl_slist_free_all(list); }
};

}  // namespace

poSmtpSession::~poSmtpSession() {
  if (curl) curl_easy_cleanup(static_cast<CURL*>(curl));
}

int poSmtpOpen(const std::string& hostPort, poSmtpSession* s, std::string* err) {
  // HOST, HOST:PORT, [IPV6] or [IPV6]:PORT.
  std::string host = hostPort, port = "25";
  std::size_t close = hostPort.find(']');
  std::size_t colon =
      hostPort[0] == '[' ? (close == std::string::npos ? close : close + 1) : hostPort.find(':');
  if (colon != std::string::npos && colon < hostPort.size()) {
    host = hostPort.substr(0, colon);
    port = hostPort[colon] == ':' ? hostPort.substr(colon + 1) : "";
  }
  bool digits = !port.empty() && port.size() <= 5 &&
                port.find_first_not_of("0123456789") == std::string::npos;
  bool bracketed = host[0] == '[' ? host.back() == ']' && host.size() > 2
                                  : host.find_first_of("[]:") == std::string::npos;
  if (host.empty() || !bracketed || host.find_first_of("/@ \t?#") != std::string::npos || !digits ||
      std::stol(port) == 0 || std::stol(port) > 65535) {
    *err = "--smtp needs HOST or HOST:PORT (such as 127.0.0.1:25), not \"" + hostPort + "\"";
    return poFAILED;
  }
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  CURL* h = ready ? curl_easy_init() : nullptr;
  if (!h) {
    *err = "cannot start the SMTP client (libcurl)";
    return poFAILED;
  }
  s->curl = h;
  char name[256] = "localhost";
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::strcpy(name, "localhost");
  s->url = "smtp://" + host + ":" + port + "/" + name;
  return poOK;
}

int poSmtpSend(poSmtpSession* s, int fd, std::int64_t crlfSize, const std::string& sender,
               const std::vector<std::string>& rcpts, std::string* reply) {
  auto* h = static_cast<CURL*>(s->curl);
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    *reply = std::string("cannot read the mail file: ") + std::strerror(errno);
    return 0;
  }
  Reader reader{fd};
  Trace trace;
  Recipients to;
  for (const std::string& r : rcpts) to.list = curl_slist_append(to.list, ("<" + r + ">").c_str());
  std::string from = "<" + sender + ">";
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_URL, s->url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // Postfix may take its time after the end of data (a content filter);
  // a session that stalls for five minutes is given up.
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, 600L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 300L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, to.list);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(crlfSize));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, readMail);
  curl_easy_setopt(h, CURLOPT_READDATA, &reader);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onTrace);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &trace);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (reader.error != 0) {
    *reply = std::string("cannot read the mail file: ") + std::strerror(reader.error);
    return 0;
  }
  if (rc == CURLE_OK) {
    *reply = trace.reply;
    return code == 0 ? 250 : static_cast<int>(code);
  }
  if (code >= 400) {
    *reply = trace.reply.empty() ? std::to_string(code) : trace.reply;
    return static_cast<int>(code);
  }
  *reply = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  return 0;
}
