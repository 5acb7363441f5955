#!/usr/bin/python3
"""fake_smtp - an SMTP listener on 127.0.0.1 for tests of poadmin submit.

  fake_smtp.py DIR ANSWER...

Writes its port to DIR/port, then serves one session after another: each
session adds a line to DIR/sessions; the data of each message is kept in
DIR/N.mail (N from 0, dots unstuffed, CR LF as sent), and its end of data
is answered with the next ANSWER ("451 4.3.0 later"; "drop": the session
is closed without an answer), 250 once they are used up. Stopped by its
parent (SIGTERM).
"""
import os
import socket
import sys

folder, answers = sys.argv[1], sys.argv[2:]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
with open(os.path.join(folder, "port.new"), "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(os.path.join(folder, "port.new"), os.path.join(folder, "port"))
count = 0
while True:
    conn, _ = listener.accept()
    with open(os.path.join(folder, "sessions"), "a") as f:
        f.write("session\n")
    io = conn.makefile("rwb")
    io.write(b"220 fake ESMTP\r\n")
    io.flush()
    for line in io:
        word = line[:4].upper()
        if word in (b"EHLO", b"HELO"):
            io.write(b"250-fake\r\n250-SIZE 100000000\r\n250 8BITMIME\r\n")
        elif word == b"DATA":
            io.write(b"354 go on\r\n")
            io.flush()
            mail = bytearray()
            for data in io:
                if data == b".\r\n":
                    break
                mail += data[1:] if data.startswith(b".") else data
            with open(os.path.join(folder, "%d.mail" % count), "wb") as f:
                f.write(mail)
            count += 1
            answer = answers.pop(0) if answers else "250 2.0.0 queued"
            if answer == "drop":
                conn.shutdown(socket.SHUT_RDWR)
                break
            io.write(answer.encode() + b"\r\n")
        elif word == b"QUIT":
            io.write(b"221 bye\r\n")
            io.flush()
            break
        else:
            io.write(b"250 ok\r\n")
        io.flush()
    conn.close()
