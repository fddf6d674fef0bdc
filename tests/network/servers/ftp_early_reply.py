#!/usr/bin/python3
"""An FTP server for one case of the network library's tests: it answers the
passive-mode request before it has been asked, in the same write as its
answer to PWD, as a server may whose answers are already waiting when the
client reads. The client then finds the answer to its EPSV at once, in the
same step that sent it. It takes its time over PWD, as a loaded server does,
so that the client's own wake-ups of the connection's start have all passed
by then. Serves the file "five.txt" (b"hello") to anyone. Prints its port on
the first line of standard output."""
import argparse
import socket
import threading
import time

from server_lifetime import announce, exit_with_parent


def serve(control):
    data_listener = socket.socket()
    data_listener.bind(("127.0.0.1", 0))
    data_listener.listen(1)
    data_port = data_listener.getsockname()[1]
    reader = control.makefile("rb")

    def say(text):
        control.sendall(text.encode())

    say("220 ready\r\n")
    data = None
    while True:
        line = reader.readline()
        if not line:
            break
        verb = line.decode(errors="replace").strip().split(" ")[0].upper()
        if verb == "USER":
            say("331 send the password\r\n")
        elif verb == "PASS":
            say("230 logged in\r\n")
        elif verb == "PWD":
            time.sleep(0.5)
            say('257 "/" is the current directory\r\n'
                "229 Entering extended passive mode (|||%d|)\r\n" % data_port)
        elif verb == "EPSV":
            data, _ = data_listener.accept()
        elif verb == "TYPE":
            say("200 type set\r\n")
        elif verb == "SIZE":
            say("213 5\r\n")
        elif verb == "RETR":
            say("150 sending\r\n")
            if data is None:
                data, _ = data_listener.accept()
            data.sendall(b"hello")
            data.close()
            data = None
            say("226 sent\r\n")
        elif verb == "QUIT":
            say("221 bye\r\n")
            break
        else:
            say("502 not here\r\n")
    control.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file")
    args = ap.parse_args()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    announce(listener.getsockname()[1], args.port_file)
    exit_with_parent(args.port_file)
    while True:
        control, _ = listener.accept()
        threading.Thread(target=serve, args=(control,), daemon=True).start()


if __name__ == "__main__":
    main()
