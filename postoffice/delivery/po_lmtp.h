// po_lmtp - podeliver's LMTP server: one connection of the MTA's LMTP client
// (on standard input and output, started per connection), many messages on
// it, each recipient answered after the message's end as LMTP does, once
// its delivery is durable: 2xx stored (or stored before), 4xx try again
// later, 5xx never (a recipient not in the map, a client the map does not
// name for it, mail that can never be stored, a limit passed). The stores
// stay open between the messages of a connection.
//
// The client's address, which the map's CLIENT words are checked against,
// comes from the MTA's XFORWARD ADDR (announced in the answer to LHLO). A
// message without it, or with [UNAVAILABLE], is from a local sender: the
// MTA sends none for mail submitted on this machine, so its client must be
// set to send it (as the pipe form must be given --client). With
// [TEMPUNAVAIL] only a route with "any" takes the mail; others are answered
// 4xx.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct poLmtpLimits {
  std::size_t lineMax = 2048;                      // a command line, CR LF included
  std::size_t dataLineMax = std::size_t{1} << 20;  // a line of a message
  std::size_t rcptMax = 1000;                      // recipients of one message
  std::int64_t sizeMax = std::int64_t{256} << 20;  // a message, in bytes
  unsigned deadline = 600;                         // seconds from MAIL to the last answer (0 none)
  unsigned idle = 300;  // seconds waiting for a command between messages (0 none)
};

// poLmtpServe - serve one connection: commands read from in, answers
// written to out, deliveries by the map at map. Returns at QUIT or at the
// connection's end: 0, or 1 when it ended in the middle of a message or on
// a read or write error. The caller has a SIGALRM handler that ends the
// program (the deadline) and ignores SIGPIPE.
int poLmtpServe(int in, int out, const std::string& map, const poLmtpLimits& limits);
