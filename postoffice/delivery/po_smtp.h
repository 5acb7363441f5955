// po_smtp - one SMTP session with the local MTA (libcurl): the messages of a
// run handed over one after another on one connection, each complete in a
// file before its DATA starts. A session that breaks mid-DATA (the program
// is killed, the link drops) never ends its data, so the MTA discards it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct poSmtpSession {
  poSmtpSession() = default;
  poSmtpSession(const poSmtpSession&) = delete;
  poSmtpSession& operator=(const poSmtpSession&) = delete;
  ~poSmtpSession();
  void* curl = nullptr;  // the easy handle; its connection is the session
  std::string url;       // smtp://HOST:PORT/HELO-NAME
};

// poSmtpOpen - ready a session with the MTA at hostPort ("HOST" or
// "HOST:PORT", port 25 by default); connects with the first message. poOK,
// or poFAILED with *err saying why (a malformed HOST[:PORT]).
int poSmtpOpen(const std::string& hostPort, poSmtpSession* s, std::string* err);

// poSmtpSend - hand over the mail in fd (a regular file, read from its
// start; LF line ends, sent as CR LF) from sender to rcpts. Returns the MTA's
// reply code to the last command (250: it took the message), or 0 when no
// reply came (no connection, a broken one, a timeout). *reply gets the MTA's
// reply text, or what went wrong.
int poSmtpSend(poSmtpSession* s, int fd, std::int64_t crlfSize, const std::string& sender,
               const std::vector<std::string>& rcpts, std::string* reply);
